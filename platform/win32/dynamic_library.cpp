#include "platform/dynamic_library.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

thread_local std::int32_t tLastError = 0;

// Where the loader looks: for a bare name the program's folder, the system
// folder and the folders added by AddDllDirectory; for a path, also the folder
// of the library itself (for what it needs in turn). Neither search takes the
// current folder or the folders of PATH.
constexpr DWORD kBareNameSearch = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr DWORD kPathSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

bool HasFolder(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// A path relative to the current folder, made absolute: the loader takes the
// folder of the library into its search for absolute paths only.
std::string AbsolutePath(const std::string& path) {
  const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return path;
  }
  std::string absolute(size, '\0');
  const DWORD length = GetFullPathNameA(path.c_str(), size, absolute.data(), nullptr);
  if (length == 0 || length >= size) {
    return path;
  }
  absolute.resize(length);
  return absolute;
}

std::int32_t LastError() {
  const DWORD error = GetLastError();
  if (error == 0 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return kErrorModuleNotFound;
  }
  // The loader hands on the code of an exception raised by the library's
  // load-time code (a C++ throw is one); system error codes lie below it.
  if (error >= 0x10000) {
    return kErrorInitFailed;
  }
  return static_cast<std::int32_t>(error);
}

// The library file at `path`, opened so that it can be neither written,
// renamed nor deleted until the loader has opened it too; null with the
// reason in `error` when it is missing or not a regular file (a folder, or a
// device or pipe under a file's name).
HANDLE HoldRegularFile(const std::string& path, std::int32_t& error) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || GetFileInformationByHandle(file, &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    error = kErrorBadFormat;
    return nullptr;
  }
  return file;
}

class Win32Libraries final : public DynamicLibraries {
 public:
  LibraryHandle Open(const std::string& nameOrPath) override {
    // A name with a NUL in it would open a different file than the one asked for.
    if (nameOrPath.empty() || nameOrPath.find('\0') != std::string::npos) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    const bool path = HasFolder(nameOrPath);
    const std::string file = path ? AbsolutePath(nameOrPath) : nameOrPath;
    // A file that is not a library fails the call; no dialog box is to say so.
    DWORD previousMode = 0;
    const BOOL quiet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    std::int32_t error = 0;
    HMODULE module = nullptr;
    // A bare name is the loader's to find; it looks at files only.
    const HANDLE held = path ? HoldRegularFile(file, error) : nullptr;
    if (!path || held != nullptr) {
      try {
        module = LoadLibraryExA(file.c_str(), nullptr, path ? kPathSearch : kBareNameSearch);
        error = module == nullptr ? LastError() : 0;
      } catch (...) {
        // Load-time code that threw, where the loader let it pass.
        error = kErrorInitFailed;
      }
    }
    if (held != nullptr) {
      CloseHandle(held);
    }
    if (quiet) {
      SetThreadErrorMode(previousMode, nullptr);
    }
    tLastError = error;
    return module;
  }

  void* Resolve(LibraryHandle library, const char* name) override {
    // A null handle would resolve in the program itself.
    if (library == nullptr || name == nullptr) {
      tLastError = kErrorProcNotFound;
      return nullptr;
    }
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr) {
      tLastError = kErrorProcNotFound;
      return nullptr;
    }
    tLastError = 0;
    return reinterpret_cast<void*>(address);
  }

  void Close(LibraryHandle library) override {
    if (library != nullptr) {
      FreeLibrary(static_cast<HMODULE>(library));
    }
  }

  std::int32_t LastErrorCode() override { return tLastError; }
};

constinit Win32Libraries gLibraries;
constinit Seam<DynamicLibraries> gSeam{gLibraries};

}  // namespace

Seam<DynamicLibraries>& DynamicLibrarySeam() {
  return gSeam;
}

}  // namespace platform
