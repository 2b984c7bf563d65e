#pragma once

// The window's pictures on Windows, drawn with GDI at start rather than
// shipped as files: the same logo, banner and badge as the other windows.

#include <windows.h>

#include <cstdint>
#include <vector>

namespace app {

HBITMAP MakerLogo();     // 132 x 111
HBITMAP PartnerBadge();  // 187 x 111
// The banner's gradient, dark blue at the top and lighter below, into `area`.
void PaintBanner(HDC dc, const RECT& area);

// The program's icon: the logo's lantern on a rounded dark-blue tile, `size`
// pixels square on a transparent ground.
HICON LanternIcon(int size);
// The same picture as top-down rows of 0xAARRGGBB pixels, the alpha not
// multiplied in, as icon files hold them; empty when it cannot be drawn.
std::vector<std::uint32_t> LanternIconPixels(int size);

}  // namespace app
