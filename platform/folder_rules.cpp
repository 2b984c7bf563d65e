#include "platform/folder_rules.h"

namespace platform {
namespace {

constexpr std::size_t kWindowsPathChars = 255;

// `folder` without the run of separators it ends in, then `separator` once.
std::string EndInOneSeparator(std::string_view folder, std::string_view separators,
                              char separator) {
  while (!folder.empty() && separators.find(folder.back()) != std::string_view::npos) {
    folder.remove_suffix(1);
  }
  std::string result(folder);
  result += separator;
  return result;
}

}  // namespace

std::string PosixFolderOf(std::string_view path, std::size_t longestPath) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return {};
  }
  std::string folder = EndInOneSeparator(path.substr(0, last), "/", '/');
  if (folder.size() >= longestPath) {
    return {};
  }
  return folder;
}

std::string WindowsFolderOf(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return {};
  }
  path = path.substr(0, kWindowsPathChars);
  const std::size_t last = path.find_last_of("\\/:");
  if (last == std::string_view::npos) {
    return {};
  }
  const char separator = path[last] == ':' ? '/' : path[last];
  return EndInOneSeparator(path.substr(0, last + 1), "\\/", separator);
}

}  // namespace platform
