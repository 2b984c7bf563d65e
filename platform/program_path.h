#pragma once

#include <string>
#include <string_view>

namespace platform {

// The program file's path as the process knows it. Set once at start from the
// process's argument 0 (see ResolveProgramPath); tests set it directly. Empty
// until set.
const std::string& ProgramPath();
void SetProgramPath(std::string path);

// Turns argument 0 into the program file's full path: a path with a folder
// separator is made absolute against the current folder (links are kept, so a
// folder that links to the program is the program's folder); a bare name, as
// when the program was found through the search path, becomes the path of the
// running executable.
std::string ResolveProgramPath(std::string_view argument0);

// The folder that holds the program file at `programPath`, by this host's
// rules (platform/folder_rules.h), ending in exactly one separator. Empty when
// the path names no folder or a folder this host cannot open; then nothing is
// to be looked up beside the program.
std::string ProgramFolderOf(std::string_view programPath);

}  // namespace platform
