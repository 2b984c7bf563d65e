#include "support/text.h"

#include "platform/program_path.h"
#include "platform/text.h"

namespace support {
namespace {

constexpr char kSeparator = '/';

bool IsBlank(char c) {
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

std::string FolderOf(std::string_view programPath) {
  const std::string_view path = programPath.substr(0, kMaxText);
  const std::size_t last = path.find_last_of(std::string_view("/:\0", 3));
  std::string folder;
  if (last == std::string_view::npos) {
    return folder;
  }
  if (last == 0) {
    folder = path.substr(0, 1);
  } else if (path[last] == ':' || (path[last] == kSeparator && path[last - 1] == ':')) {
    folder = path.substr(0, last + 1);
  } else {
    folder = path.substr(0, last);
  }
  // One separator at the end, never two: a drive ("C:") gets one, and so does
  // a short relative folder ("a", "/a"), which would otherwise run into the
  // file name joined to it.
  if (!folder.empty() && folder.back() != kSeparator) {
    folder += kSeparator;
  }
  return folder;
}

std::string ProgramFolder() {
  return FolderOf(platform::ProgramPath());
}

}  // namespace support
