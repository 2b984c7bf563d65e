#pragma once

// What tests ask of the host about their own process, one implementation per
// host (host_process_posix.cpp, host_process_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Makes a local socket's file at `path`; false on hosts that have none.
bool MakeSocket(const std::filesystem::path& path);

// Runs `load` while another thread stands ready to end a wait on the FIFO at
// `path`: should `load` open it for reading and wait for a writer, the thread
// opens it for writing and closes it again, so that `load` reads its end.
// True when `load` waited so.
bool WaitedOnFifo(const std::filesystem::path& path, const std::function<void()>& load);

// The name of a device that every process may open (the null device), where
// the host names devices as files.
std::optional<std::string> NullDevice();

// The last-error code of loading a folder as a library.
std::int32_t FolderLoadError();

// The path of a program file in a folder below `ancestor` whose name is too
// long for the host's folder rule: more than 255 characters on Windows, where
// the path's first 255 characters end in `ancestor` and one more folder's
// name in part; longer than any path a POSIX host opens.
std::string ProgramPathTooLongToName(const std::filesystem::path& ancestor);

}  // namespace lanternway::testing
