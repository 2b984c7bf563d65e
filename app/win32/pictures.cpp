/*
 * Draws the window's logo, badge, banner gradient and program icon with GDI into in-memory 32-bit
 * bitmaps. Shapes go onto a Dib kScale times larger in each direction. GdiFlush then lets GDI
 * finish before Reduce reads the raw pixels and averages each block into the final-size Dib, and
 * text is drawn last on the small one. Tools owns a pen and brush for the length of one scope, and
 * Release gives the finished bitmap to the caller, who then owns it. LanternIcon is built on
 * LanternIconPixels, which takes its alpha from a second drawing of the tile's outline.
 */
#include "app/win32/pictures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace app {
namespace {

constexpr COLORREF kDeepBlue = RGB(0, 0, 64);
constexpr COLORREF kMakerBlue = RGB(24, 1, 193);
constexpr COLORREF kBannerLight = RGB(70, 120, 230);

// GDI draws without smoothing. Shapes are drawn `kScale` times larger and
// each block of pixels is then averaged into one; text is drawn afterwards at
// the final size, smoothed by the font.
constexpr int kScale = 4;

// A 32-bit top-down DIB section and a memory DC that draws into it.
class Dib {
 public:
  Dib(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height makes the DIB top-down, so Row(0) is the top row, as Reduce and the icon
    // pixels assume.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // If this fails, `bits` stays null and Valid() is false, so callers must check Valid() before
    // drawing or reading.
    bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    pixels_ = static_cast<std::uint32_t*>(bits);
    dc_ = CreateCompatibleDC(nullptr);
    // The bitmap is selected only when it exists, so on failure previous_ stays null and the
    // destructor restores nothing.
    if (bitmap_ != nullptr) previous_ = SelectObject(dc_, bitmap_);
  }
  ~Dib() {
    if (previous_ != nullptr) SelectObject(dc_, previous_);
    DeleteDC(dc_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;

  bool Valid() const { return pixels_ != nullptr; }
  HDC Dc() const { return dc_; }
  std::uint32_t* Pixels() const { return pixels_; }
  std::uint32_t* Row(int y) const { return pixels_ + static_cast<std::ptrdiff_t>(y) * width_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Hands the bitmap over; the Dib no longer draws into it.
  HBITMAP Release() {
    // A bitmap can be selected into only one DC at a time, so it is taken out first. Clearing both
    // fields leaves the destructor to delete only the DC.
    SelectObject(dc_, previous_);
    previous_ = nullptr;
    HBITMAP bitmap = bitmap_;
    bitmap_ = nullptr;
    return bitmap;
  }

 private:
  int width_;
  int height_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  std::uint32_t* pixels_ = nullptr;
  HDC dc_ = nullptr;
};

// Averages each kScale x kScale block of `large` into one pixel of `small`.
void Reduce(const Dib& large, Dib& small) {
  // Assumes `large` is exactly kScale times `small` in each direction. All four bytes are
  // averaged: with kScale 4 a channel sums 16 samples, at most 4080, and 4079 / 16 truncates to
  // 254.
  for (int y = 0; y < small.Height(); ++y) {
    for (int x = 0; x < small.Width(); ++x) {
      std::uint32_t sums[4] = {};
      for (int dy = 0; dy < kScale; ++dy) {
        const std::uint32_t* row = large.Row(y * kScale + dy);
        for (int dx = 0; dx < kScale; ++dx) {
          for (int channel = 0; channel < 4; ++channel) {
            sums[channel] += (row[x * kScale + dx] >> (8 * channel)) & 0xFFu;
          }
        }
      }
      std::uint32_t pixel = 0;
      for (int channel = 0; channel < 4; ++channel) {
        pixel |= (sums[channel] / (kScale * kScale)) << (8 * channel);
      }
      small.Row(y)[x] = pixel;
    }
  }
}

// t = 0 gives `from` and t = 1 gives `to`, each channel rounded; halfway between 0 and 255 gives
// lround(127.5) = 128.
COLORREF Blend(COLORREF from, COLORREF to, double t) {
  const auto mix = [t](int a, int b) { return static_cast<BYTE>(std::lround(a + (b - a) * t)); };
  return RGB(mix(GetRValue(from), GetRValue(to)), mix(GetGValue(from), GetGValue(to)),
             mix(GetBValue(from), GetBValue(to)));
}

void FillRectWith(HDC dc, RECT area, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &area, brush);
  DeleteObject(brush);
}

// Pen and brush for the shapes that follow; restored when it goes.
class Tools {
 public:
  // Takes ownership of both objects. The destructor puts the old ones back before deleting them,
  // because an object still selected into a DC should not be deleted.
  Tools(HDC dc, HPEN pen, HBRUSH brush)
      : dc_(dc),
        pen_(pen),
        brush_(brush),
        oldPen_(SelectObject(dc, pen)),
        oldBrush_(SelectObject(dc, brush)) {}
  ~Tools() {
    SelectObject(dc_, oldPen_);
    SelectObject(dc_, oldBrush_);
    DeleteObject(pen_);
    DeleteObject(brush_);
  }
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

 private:
  HDC dc_;
  HPEN pen_;
  HBRUSH brush_;
  HGDIOBJ oldPen_;
  HGDIOBJ oldBrush_;
};

// With a null pen shapes get no outline, only their fill; the hollow brush below gives the
// reverse.
HPEN NoPen() {
  return CreatePen(PS_NULL, 0, 0);
}
HBRUSH NoBrush() {
  LOGBRUSH hollow{BS_HOLLOW, 0, 0};
  return CreateBrushIndirect(&hollow);
}

// A lantern: a glowing body under a small cap, with a ring to hang it by,
// drawn on `ground` in a 68 x 72 box at (left, top), in units of kScale
// pixels.
void DrawLantern(HDC dc, int left, int top, COLORREF ground) {
  // `at` turns lantern units into pixels of the large drawing; under a world transform the result
  // is scaled again.
  const auto at = [](double units) { return static_cast<int>(std::lround(units * kScale)); };
  // The glow: warm light fading out over the ground, as rings from the rim in.
  const double cx = left + 34.0;
  const double cy = top + 37.0;
  const COLORREF inner = RGB(255, 236, 150);
  const COLORREF outer = RGB(255, 160, 40);
  const int rings = 34 * kScale;
  // Rings go from the rim inward, each smaller ellipse painting over the last, so the colour steps
  // smoothly. At the rim t = 1 gives pure `ground`; near the centre t nears 0 and the colour nears
  // `inner`. There are 136 rings with kScale 4, one per pixel of radius.
  for (int ring = rings; ring > 0; --ring) {
    const double t = static_cast<double>(ring) / rings;
    const COLORREF colour = Blend(ground, Blend(inner, outer, t), 1.0 - t);
    const double r = 34.0 * t;
    Tools tools(dc, NoPen(), CreateSolidBrush(colour));
    Ellipse(dc, at(cx - r), at(cy - r), at(cx + r) + 1, at(cy + r) + 1);
  }
  const COLORREF frame = RGB(230, 230, 240);
  {
    // Pens are 2 * kScale wide so they come out about 2 pixels after Reduce. The body is drawn
    // first, and the cap bars above and below it then cover its ends.
    Tools tools(dc, CreatePen(PS_SOLID, 2 * kScale, frame), CreateSolidBrush(RGB(255, 214, 102)));
    RoundRect(dc, at(left + 20), at(top + 19), at(left + 48), at(top + 55), at(12), at(12));
  }
  {
    Tools tools(dc, CreatePen(PS_SOLID, 2 * kScale, frame), CreateSolidBrush(RGB(200, 200, 215)));
    Rectangle(dc, at(left + 16), at(top + 13), at(left + 52), at(top + 19));
    Rectangle(dc, at(left + 16), at(top + 55), at(left + 52), at(top + 60));
  }
  {
    Tools tools(dc, CreatePen(PS_SOLID, 2 * kScale, frame), NoBrush());
    Ellipse(dc, at(left + 29), at(top + 1), at(left + 39), at(top + 11));
  }
}

// A negative height asks for the character height in pixels rather than the cell height.
HFONT PictureFont(int pixels, bool bold) {
  return CreateFontW(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                     VARIABLE_PITCH | FF_SWISS, L"Arial");
}

void CentredText(HDC dc, const wchar_t* text, RECT area, int pixels, bool bold, COLORREF colour) {
  HFONT font = PictureFont(pixels, bold);
  const HGDIOBJ previous = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, previous);
  DeleteObject(font);
}

}  // namespace

// The 68-unit lantern box at left 32 leaves 32 units on each side of the 132-wide logo. It ends at
// 71, above the 78–102 text row. Returns null if either DIB cannot be made.
HBITMAP MakerLogo() {
  constexpr int kWidth = 132;
  constexpr int kHeight = 111;
  Dib large(kWidth * kScale, kHeight * kScale);
  Dib logo(kWidth, kHeight);
  if (!large.Valid() || !logo.Valid()) return nullptr;
  FillRectWith(large.Dc(), RECT{0, 0, large.Width(), large.Height()}, kDeepBlue);
  DrawLantern(large.Dc(), 32, 11, kDeepBlue);
  // GDI may batch drawing calls, and Reduce reads the pixel memory directly, so pending drawing is
  // finished first.
  GdiFlush();
  Reduce(large, logo);
  CentredText(logo.Dc(), L"HALVERN", RECT{0, 78, 132, 102}, 15, true, RGB(255, 255, 255));
  return logo.Release();
}

HBITMAP PartnerBadge() {
  constexpr int kWidth = 187;
  constexpr int kHeight = 111;
  Dib large(kWidth * kScale, kHeight * kScale);
  Dib badge(kWidth, kHeight);
  if (!large.Valid() || !badge.Valid()) return nullptr;
  FillRectWith(large.Dc(), RECT{0, 0, large.Width(), large.Height()}, kDeepBlue);
  {
    Tools tools(large.Dc(), CreatePen(PS_SOLID, 2 * kScale, RGB(180, 200, 255)),
                CreateSolidBrush(RGB(255, 255, 255)));
    // The card leaves a 14-pixel margin on both sides of the 187-wide badge, and the three text
    // rows sit inside it.
    RoundRect(large.Dc(), 14 * kScale, 16 * kScale, 173 * kScale, 95 * kScale, 20 * kScale,
              20 * kScale);
  }
  GdiFlush();
  Reduce(large, badge);
  CentredText(badge.Dc(), L"Microcontroller", RECT{14, 24, 173, 44}, 13, false, kMakerBlue);
  CentredText(badge.Dc(), L"PARTNER", RECT{14, 42, 173, 70}, 20, true, kMakerBlue);
  CentredText(badge.Dc(), L"design alliance", RECT{14, 70, 173, 88}, 11, false, kMakerBlue);
  return badge.Release();
}

void PaintBanner(HDC dc, const RECT& area) {
  TRIVERTEX corners[2] = {};
  corners[0].x = area.left;
  corners[0].y = area.top;
  // TRIVERTEX channels are 16-bit, so each byte moves to the high byte: 230 becomes 58880.
  corners[0].Red = static_cast<COLOR16>(GetRValue(kDeepBlue) << 8);
  corners[0].Green = static_cast<COLOR16>(GetGValue(kDeepBlue) << 8);
  corners[0].Blue = static_cast<COLOR16>(GetBValue(kDeepBlue) << 8);
  corners[1].x = area.right;
  corners[1].y = area.bottom;
  corners[1].Red = static_cast<COLOR16>(GetRValue(kBannerLight) << 8);
  corners[1].Green = static_cast<COLOR16>(GetGValue(kBannerLight) << 8);
  corners[1].Blue = static_cast<COLOR16>(GetBValue(kBannerLight) << 8);
  GRADIENT_RECT rect{0, 1};
  // Vertex 0 is the top-left corner and vertex 1 the bottom-right, and the vertical mode blends
  // from the top colour to the bottom one.
  GradientFill(dc, corners, 2, &rect, 1, GRADIENT_FILL_RECT_V);
}

std::vector<std::uint32_t> LanternIconPixels(int size) {
  if (size <= 0) return {};
  // The picture in units of an 80 x 80 tile, as the other windows draw it.
  const int large = size * kScale;
  const auto unit = [large](double units) {
    return static_cast<int>(std::lround(units * large / 80.0));
  };
  Dib picture(large, large);
  Dib cover(large, large);
  Dib icon(size, size);
  Dib coverage(size, size);
  if (!picture.Valid() || !cover.Valid() || !icon.Valid() || !coverage.Valid()) return {};

  // The lantern is drawn in its own units; a world transform scales them.
  FillRectWith(picture.Dc(), RECT{0, 0, large, large}, kDeepBlue);
  // SetWorldTransform works only in advanced graphics mode. The transform is reset afterwards so
  // that later drawing on this DC is unscaled.
  SetGraphicsMode(picture.Dc(), GM_ADVANCED);
  // Lantern units times kScale times size / 80 equals units times large / 80, the same scale as
  // `unit`. For size 32 the factor is 0.4, so 34 units come out as 54.4 large pixels.
  const float factor = static_cast<float>(size) / 80.0f;
  const XFORM scale{factor, 0, 0, factor, 0, 0};
  SetWorldTransform(picture.Dc(), &scale);
  DrawLantern(picture.Dc(), 6, 6, kDeepBlue);
  ModifyWorldTransform(picture.Dc(), nullptr, MWT_IDENTITY);
  // Where the tile is: white on black, averaged into the icon's alpha.
  FillRectWith(cover.Dc(), RECT{0, 0, large, large}, RGB(0, 0, 0));
  {
    Tools tools(cover.Dc(), NoPen(), CreateSolidBrush(RGB(255, 255, 255)));
    // The tile spans units 2 to 78 of 80. For size 16, large is 64, so unit(2) = lround(1.6) = 2.
    RoundRect(cover.Dc(), unit(2), unit(2), unit(78), unit(78), unit(28), unit(28));
  }
  GdiFlush();
  Reduce(picture, icon);
  Reduce(cover, coverage);

  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // The cover is grey after Reduce, so its low byte serves as alpha. A corner block half
    // covered, 8 of 16 samples white, gives 127.
    const std::uint32_t alpha = coverage.Pixels()[i] & 0xFFu;
    pixels[i] = (alpha << 24) | (icon.Pixels()[i] & 0xFFFFFFu);
  }
  return pixels;
}

// Returns null when the pixels or the DIB cannot be made.
HICON LanternIcon(int size) {
  const std::vector<std::uint32_t> pixels = LanternIconPixels(size);
  if (pixels.empty()) return nullptr;
  Dib colour(size, size);
  if (!colour.Valid()) return nullptr;
  std::copy(pixels.begin(), pixels.end(), colour.Pixels());
  GdiFlush();
  HBITMAP bitmap = colour.Release();
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = bitmap;
  info.hbmMask = mask;
  // CreateIconIndirect copies the bitmaps, so they are deleted here whether or not it succeeds.
  HICON result = CreateIconIndirect(&info);
  DeleteObject(bitmap);
  DeleteObject(mask);
  return result;
}

}  // namespace app
