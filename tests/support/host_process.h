#pragma once

// What tests ask of the host about their own process, one implementation per
// host (host_process_posix.cpp, host_process_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lanternway::testing {

// The threads of this process as the host lists them now.
int ProcessThreadCount();

// This process's id, to keep the scratch folders of test programs that run
// side by side apart.
unsigned long ProcessId();

// Whether the library file at `path` is loaded in this process.
bool LibraryIsLoaded(const std::filesystem::path& path);

// Makes a FIFO at `path`; false on hosts that have none.
bool MakeFifo(const std::filesystem::path& path);

// The name of a device that every process may open (the null device), where
// the host names devices as files.
std::optional<std::string> NullDevice();

// The last-error code of loading a folder as a library.
std::int32_t FolderLoadError();

// How many characters of a program path the host's folder rule looks at:
// Windows looks at the first 255, POSIX hosts at the whole path (and find no
// folder in a path longer than any they open).
std::optional<std::size_t> FolderRuleLooksAt();

}  // namespace lanternway::testing
