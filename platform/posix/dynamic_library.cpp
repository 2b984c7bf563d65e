#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

thread_local std::int32_t tLastError = 0;

// The folders the loader searches for a bare name, in its order: those of
// LD_LIBRARY_PATH, the program's RUNPATH or RPATH, then the system's. glibc
// lists an empty element of LD_LIBRARY_PATH as "." and a relative one as it
// stands. The loader's cache is left out: ldconfig enters only files named
// lib*.so* in it.
std::vector<std::string> LoaderSearchFolders() {
  std::vector<std::string> folders;
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) {
    (void)dlerror();
    return folders;
  }
  Dl_serinfo size{};
  if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    // dlinfo fills the list and the names it points to beyond the struct.
    const std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(
        static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), &std::free);
    if (info != nullptr) {
      info->dls_size = size.dls_size;
      info->dls_cnt = size.dls_cnt;
      if (dlinfo(program, RTLD_DI_SERINFO, info.get()) == 0) {
        for (unsigned int index = 0; index < info->dls_cnt; ++index) {
          folders.emplace_back(info->dls_serpath[index].dls_name);
        }
      }
    }
  }
  (void)dlerror();
  dlclose(program);
  return folders;
}

// The path the loader would open for a bare name, looking only in folders
// named by an absolute path: a relative or empty element of LD_LIBRARY_PATH
// would be the current folder, or one below it. Empty when none holds it.
std::string FindOnLoaderPath(const std::string& name) {
  for (const std::string& folder : LoaderSearchFolders()) {
    if (folder.empty() || folder.front() != '/') {
      continue;
    }
    std::string path = folder;
    if (path.back() != '/') {
      path += '/';
    }
    path += name;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      return path;
    }
  }
  return {};
}

class PosixLibraries final : public DynamicLibraries {
 public:
  LibraryHandle Open(const std::string& nameOrPath) override {
    // dlopen("") would hand out the program itself, and a name with a NUL in
    // it would open a different file than the one asked for.
    if (nameOrPath.empty() || nameOrPath.find('\0') != std::string::npos) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    if (nameOrPath.find('/') != std::string::npos) {
      return OpenPath(nameOrPath);
    }
    // The loader's own search of a bare name would also look in the current
    // folder for an empty or relative element of LD_LIBRARY_PATH, so the
    // search is done here, and the file it finds is opened by its path.
    const std::string path = FindOnLoaderPath(nameOrPath);
    if (path.empty()) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    return OpenPath(path);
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

 private:
  static LibraryHandle OpenPath(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      tLastError = 0;
      return handle;
    }
    (void)dlerror();
    tLastError = kErrorModuleNotFound;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      tLastError = kErrorBadFormat;  // there, but a folder or not a loadable library
    }
    return nullptr;
  }
};

constinit PosixLibraries gLibraries;
constinit Seam<DynamicLibraries> gSeam{gLibraries};

}  // namespace

Seam<DynamicLibraries>& DynamicLibrarySeam() {
  return gSeam;
}

}  // namespace platform
