/*
 * Stores the process-wide program path in a function-local static and prefers the host's name for
 * the running executable over the one worked out from argument 0.
 */
#include "platform/program_path.h"

#include <utility>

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
  std::string executable = RunningExecutable();
  return !executable.empty() ? executable : ProgramPathFromArgument(argument0);
}

}  // namespace platform
