/*
 * Finds where the running program lives. RunningExecutable reads the target of /proc/self/exe.
 * ProgramPathFromArgument rebuilds the path from argv[0]: as given when it holds a slash, else
 * found on the search path, with links resolved by realpath in both cases. ProgramFolderOf leaves
 * the folder step to PosixFolderOf, capped at PATH_MAX. An empty string is the answer for "not
 * known" in each.
 */
#include "platform/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/folder_rules.h"

namespace platform {
namespace {

std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                             &std::free);
  return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file a shell ran for a bare name: the first folder of the search path
// that holds an executable file of that name, an empty folder being the
// current one.
std::string FoundOnSearchPath(const std::string& name) {
  const char* variable = std::getenv("PATH");
  const std::string_view search = variable != nullptr ? variable : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    // find gives npos past the last element and min turns that into the end, so the last element
    // is tried too. For example, "a::b" tries a, ".", then b.
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string_view folder = search.substr(start, end - start);
    std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
    if (end == search.size()) {
      return {};
    }
    start = end + 1;
  }
}

}  // namespace

std::string RunningExecutable() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) {
      return {};
    }
    // Only a length below the buffer size proves the name whole.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    // readlink cuts a name that does not fit without saying so.
    path.resize(path.size() * 2);
  }
  return path.front() == '/' ? path : std::string();
}

std::string ProgramPathFromArgument(std::string_view argument0) {
  const std::string given(argument0);
  // A NUL would cut the name realpath sees, so such an argument gets no path.
  if (given.empty() || given.find('\0') != std::string::npos) {
    return {};
  }
  if (given.find('/') != std::string::npos) {
    return RealPath(given);
  }
  const std::string found = FoundOnSearchPath(given);
  return !found.empty() ? RealPath(found) : std::string();
}

std::string ProgramFolderOf(std::string_view programPath) {
  return PosixFolderOf(programPath, PATH_MAX);
}

}  // namespace platform
