#include "platform/folder_rules.h"

namespace platform {
namespace {

// The longest text the program's names are held in on Windows.
constexpr std::size_t kWindowsLongestFolder = 255;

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
  const std::size_t last = path.find_last_of("\\:");
  if (last == std::string_view::npos) {
    return {};
  }
  std::string folder;
  if (last == 0) {
    folder = path.substr(0, 1);
  } else if (path[last] == ':' || path[last - 1] == ':') {
    folder = path.substr(0, last + 1);
  } else {
    // The folder before a run of backslashes: never two at its end.
    std::string_view before = path.substr(0, last);
    while (before.size() > 1 && before.back() == '\\' && before[before.size() - 2] != ':') {
      before.remove_suffix(1);
    }
    folder = before;
  }
  if ((folder.size() == 2 && folder.back() == ':') ||
      (folder.size() > 2 && folder.back() != '\\')) {
    folder += '\\';
  }
  // Cutting the path instead would name one of the folder's ancestors, where
  // anyone who may write there could plant the libraries loaded beside the
  // program.
  if (folder.size() > kWindowsLongestFolder) {
    return {};
  }
  return folder;
}

}  // namespace platform
