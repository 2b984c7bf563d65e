#pragma once

// The window's three pictures, drawn at start rather than shipped as files.

#include <QPixmap>

namespace app {

QPixmap MakerLogo();       // 132 x 111
QPixmap BannerGradient();  // 110 high, dark blue at the top, lighter below
QPixmap PartnerBadge();    // 187 x 111

}  // namespace app
