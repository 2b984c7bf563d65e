#pragma once

#include <cstdint>
#include <string>

#include "platform/seam.h"

namespace platform {

using LibraryHandle = void*;

// Last-error codes of the library services. They carry the same values on every
// host so that a message that shows one means the same thing everywhere.
inline constexpr std::int32_t kErrorModuleNotFound = 126;  // no such file or library
inline constexpr std::int32_t kErrorProcNotFound = 127;    // the library lacks the name
inline constexpr std::int32_t kErrorBadFormat = 193;       // the file is not a loadable library
inline constexpr std::int32_t kErrorInitFailed = 1114;     // the library's load-time code failed

// Loading libraries at run time. A name with a folder separator is opened as
// that path; a bare name is looked for in the folders the host loader
// searches, but never in the current folder, nor in any folder named relative
// to it (as an empty element of a search path would be). Only a regular file
// (links followed) is handed to the loader: a FIFO, a device, a socket or a
// folder under a library's name fails with kErrorBadFormat instead of holding
// the caller. A library whose load-time code throws or crashes fails with
// kErrorInitFailed, and the process goes on.
class DynamicLibraries {
 public:
  // Null when the library cannot be loaded; the reason is in LastErrorCode().
  virtual LibraryHandle Open(const std::string& nameOrPath) = 0;
  // Null when the library does not export the name; see LastErrorCode().
  virtual void* Resolve(LibraryHandle library, const char* name) = 0;
  virtual void Close(LibraryHandle library) = 0;
  // The code of the calling thread's last failed Open or Resolve; 0 when the
  // last call succeeded.
  virtual std::int32_t LastErrorCode() = 0;

 protected:
  ~DynamicLibraries() = default;
};

Seam<DynamicLibraries>& DynamicLibrarySeam();

inline LibraryHandle OpenLibrary(const std::string& nameOrPath) {
  return DynamicLibrarySeam().Get().Open(nameOrPath);
}
inline void* ResolveSymbol(LibraryHandle library, const char* name) {
  return DynamicLibrarySeam().Get().Resolve(library, name);
}
inline void CloseLibrary(LibraryHandle library) {
  DynamicLibrarySeam().Get().Close(library);
}
inline std::int32_t LastLibraryError() {
  return DynamicLibrarySeam().Get().LastErrorCode();
}

}  // namespace platform
