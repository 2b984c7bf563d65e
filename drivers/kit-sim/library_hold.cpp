#include "drivers/kit-sim/library_hold.h"

#include <dlfcn.h>

namespace kitsim {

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

}  // namespace kitsim
