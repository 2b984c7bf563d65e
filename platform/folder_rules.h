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

// Windows: '\' and '/' separate folders and ':' ends a drive. Only the first 255
// characters of the path are looked at. The folder ends in exactly one
// separator, the one the path used last ('/' after a bare drive: "C:x" gives
// "C:/"); it is empty when the path holds no separator or holds a NUL.
std::string WindowsFolderOf(std::string_view path);

}  // namespace platform
