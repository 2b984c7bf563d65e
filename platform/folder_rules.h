#pragma once

// How each family of hosts reduces a file's path to the folder that holds it.
// Pure text rules, built on every host, so that each host's implementation of
// ProgramFolderOf (platform/program_path.h) can pick its own and every rule can
// be checked anywhere.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// POSIX: '/' is the only separator (':' is an ordinary character of a name).
// The folder ends in exactly one '/'; it is empty when the path holds no '/',
// when it holds a NUL (no such path can be opened), or when the folder with its
// terminating NUL would be longer than `longestPath` bytes. A path is never cut:
// a folder that cannot be named is no folder at all, never an ancestor of it.
std::string PosixFolderOf(std::string_view path, std::size_t longestPath);

// Windows: '\' separates folders and ':' ends a drive letter; '/' is no
// separator here. The folder is everything before the last backslash, that backslash
// included after a drive's colon ("C:\x.exe" gives "C:\") or at the start
// ("\x.exe" gives "\"); after a bare drive it is the drive ("C:x.exe" gives
// "C:\"). A run of backslashes counts as one, and a folder of more than two
// characters, or a bare drive, gets one backslash at its end. Empty when the
// path holds no backslash or colon, or holds a NUL, and when the folder is
// longer than 255 characters: as on POSIX hosts the path is never cut, and a
// folder that cannot be named whole is no folder, never an ancestor of it.
std::string WindowsFolderOf(std::string_view path);

}  // namespace platform
