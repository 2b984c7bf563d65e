/*
 * Formats the system's texts: caps their length at kMaxText, writes fixed-width hex and plain
 * decimal, trims blanks, and asks the platform layer for upper case and the program's folder.
 */
#include "support/text.h"

#include "platform/program_path.h"
#include "platform/text.h"

namespace support {
namespace {

bool IsBlank(char c) {
  // Every byte up to 32 counts as blank, so tab, CR, LF and NUL are trimmed along with the space.
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string CutText(std::string_view text) {
  return std::string(text.substr(0, kMaxText));
}

std::string BoolText(bool value) {
  return value ? "TRUE" : "FALSE";
}

std::string Hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  // Fills from index 7 leftward, one nibble per digit.
  for (int i = 7; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xFu];
    value >>= 4;
  }
  return text;
}

std::string DecText(std::int32_t value) {
  return std::to_string(value);
}

std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

char UpCaseChar(char c) {
  return platform::UpperAnsi(c);
}

std::string ProgramFolder() {
  return platform::ProgramFolderOf(platform::ProgramPath());
}

}  // namespace support
