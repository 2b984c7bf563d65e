#include "platform/program_path.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/folder_rules.h"

namespace platform {
namespace {

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string FullPath(const std::string& path) {
  const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return {};
  }
  std::string full(size, '\0');
  const DWORD length = GetFullPathNameA(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return {};
  }
  full.resize(length);
  return full;
}

}  // namespace

std::string RunningExecutable() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
    if (length == 0) {
      return {};
    }
    if (length < size) {
      path.resize(length);
      return path;
    }
    // A name that does not fit comes back cut.
    path.resize(path.size() * 2);
  }
}

std::string ProgramPathFromArgument(std::string_view argument0) {
  const std::string given(argument0);
  if (given.empty() || given.find('\0') != std::string::npos) {
    return {};
  }
  if (given.find_first_of("\\/:") != std::string::npos) {
    std::string full = FullPath(given);
    return IsFile(full) ? full : std::string();
  }
  // A bare name is found as the command prompt finds it: the current folder,
  // then the folders of PATH, ".exe" added when the name has no extension.
  char found[MAX_PATH];
  const DWORD length = SearchPathA(nullptr, given.c_str(), ".exe", MAX_PATH, found, nullptr);
  if (length == 0 || length >= MAX_PATH) {
    return {};
  }
  return FullPath(std::string(found, length));
}

std::string ProgramFolderOf(std::string_view programPath) {
  return WindowsFolderOf(programPath);
}

}  // namespace platform
