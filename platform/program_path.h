#pragma once

#include <string>
#include <string_view>

namespace platform {

// The program file's path as the process knows it. Set once at start from
// ResolveProgramPath; tests set it directly. Empty until set.
const std::string& ProgramPath();
void SetProgramPath(std::string path);

// The full path of the program file itself, however it was started: through a
// link, a linked folder, a relative path or a bare name found through the
// search path. The host names the running executable; where it cannot, the
// answer is ProgramPathFromArgument(argument0). Empty when neither works.
std::string ResolveProgramPath(std::string_view argument0);

// The running program file as the host names it: absolute, every link
// resolved (/proc/self/exe; GetModuleFileNameA on Windows). Empty when the
// host cannot say.
std::string RunningExecutable();

// The program file's full path worked out from argument 0 alone, with every
// link resolved: a path with a folder separator is taken against the current
// folder, a bare name is looked up along the search path as the shell did.
// Empty when no such file exists.
std::string ProgramPathFromArgument(std::string_view argument0);

// The folder that holds the program file at `programPath`, by this host's
// rules (platform/folder_rules.h), ending in exactly one separator. Empty when
// the path names no folder or a folder this host cannot open; then nothing is
// to be looked up beside the program.
std::string ProgramFolderOf(std::string_view programPath);

}  // namespace platform
