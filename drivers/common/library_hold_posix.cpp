#include "drivers/common/library_hold.h"

#include <dlfcn.h>

namespace drivers {

void* HoldThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&HoldThisLibrary), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  // Only the copy already loaded: a file replaced under the same name since
  // must not be loaded beside it.
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void ReleaseThisLibrary(void* hold) {
  if (hold != nullptr) {
    dlclose(hold);
  }
}

std::string ThisLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibraryFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace drivers
