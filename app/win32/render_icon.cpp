// Writes the program's icon file for its resources, drawn by the window's own
// code at the sizes Windows asks for: 32-bit images with alpha, each followed
// by the (empty) mask an icon image carries.
//
// Usage: render_icon <file.ico>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/win32/pictures.h"

namespace {

constexpr int kSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

void Put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFFu));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFFu);
  Put16(out, value >> 16);
}

// One image as an icon file holds it: a bitmap header of twice the height (the
// colour rows and the mask's), the colour rows bottom-up, then the mask.
std::vector<std::uint8_t> Image(int size, const std::vector<std::uint32_t>& pixels) {
  std::vector<std::uint8_t> out;
  const auto side = static_cast<std::uint32_t>(size);
  const std::uint32_t maskRow = (side + 31) / 32 * 4;
  Put32(out, 40);
  Put32(out, side);
  Put32(out, side * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, BI_RGB);
  Put32(out, side * side * 4 + maskRow * side);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (std::size_t y = side; y-- > 0;) {
    for (std::size_t x = 0; x < side; ++x) Put32(out, pixels[y * side + x]);
  }
  out.insert(out.end(), std::size_t{maskRow} * side, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_icon <file.ico>\n");
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> images;
  for (const int size : kSizes) {
    const std::vector<std::uint32_t> pixels = app::LanternIconPixels(size);
    if (pixels.empty()) {
      std::fprintf(stderr, "render_icon: the %d px icon could not be drawn\n", size);
      return 1;
    }
    images.push_back(Image(size, pixels));
  }

  std::vector<std::uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);  // an icon
  Put16(file, static_cast<unsigned>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = kSizes[i];
    file.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
    file.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    file.push_back(0);  // no palette
    file.push_back(0);
    Put16(file, 1);   // planes
    Put16(file, 32);  // bits per pixel
    Put32(file, static_cast<std::uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "render_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
