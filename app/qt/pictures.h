#pragma once

// The window's three pictures, drawn at start rather than shipped as files.

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace app {

QPixmap MakerLogo();       // 132 x 111
QPixmap BannerGradient();  // 110 high, dark blue at the top, lighter below
QPixmap PartnerBadge();    // 187 x 111

// The program's icon: the logo's lantern on a rounded dark-blue tile, drawn at
// `size` x `size` pixels on a transparent ground. The same picture is shipped
// as the installed icon files.
QImage LanternIcon(int size);
QIcon WindowIcon();  // LanternIcon at the usual sizes

}  // namespace app
