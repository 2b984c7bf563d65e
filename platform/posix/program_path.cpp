#include "platform/program_path.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "platform/folder_rules.h"

namespace platform {
namespace {

std::string& ProgramPathStorage() {
  static std::string path;
  return path;
}

}  // namespace

const std::string& ProgramPath() {
  return ProgramPathStorage();
}

void SetProgramPath(std::string path) {
  ProgramPathStorage() = std::move(path);
}

std::string ResolveProgramPath(std::string_view argument0) {
  std::string given(argument0);
  if (given.find('/') != std::string::npos) {
    if (given.front() == '/') {
      return given;
    }
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) != nullptr) {
      return std::string(folder) + "/" + given;
    }
    return given;
  }
  char executable[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) {
    return given;
  }
  return std::string(executable, static_cast<std::size_t>(length));
}

std::string ProgramFolderOf(std::string_view programPath) {
  return PosixFolderOf(programPath, PATH_MAX);
}

}  // namespace platform
