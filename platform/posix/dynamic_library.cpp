#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace platform {
namespace {

thread_local std::int32_t tLastError = 0;

class PosixLibraries final : public DynamicLibraries {
 public:
  LibraryHandle Open(const std::string& nameOrPath) override {
    // dlopen("") would hand out the program itself, and a name with a NUL in
    // it would open a different file than the one asked for.
    if (nameOrPath.empty() || nameOrPath.find('\0') != std::string::npos) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    void* handle = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      tLastError = 0;
      return handle;
    }
    (void)dlerror();
    tLastError = kErrorModuleNotFound;
    struct stat info {};
    if (nameOrPath.find('/') != std::string::npos && stat(nameOrPath.c_str(), &info) == 0) {
      tLastError = kErrorBadFormat;  // there, but a folder or not a loadable library
    }
    return nullptr;
  }

  void* Resolve(LibraryHandle library, const char* name) override {
    // A null handle would make dlsym search the whole process.
    void* address = library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
    if (address == nullptr) {
      (void)dlerror();
      tLastError = kErrorProcNotFound;
      return nullptr;
    }
    tLastError = 0;
    return address;
  }

  void Close(LibraryHandle library) override {
    if (library != nullptr) {
      dlclose(library);
    }
  }

  std::int32_t LastErrorCode() override { return tLastError; }
};

constinit PosixLibraries gLibraries;
constinit Seam<DynamicLibraries> gSeam{gLibraries};

}  // namespace

Seam<DynamicLibraries>& DynamicLibrarySeam() {
  return gSeam;
}

}  // namespace platform
