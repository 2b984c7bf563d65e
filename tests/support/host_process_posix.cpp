#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/host_process.h"

namespace lanternway::testing {

int ProcessThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

unsigned long ProcessId() {
  return static_cast<unsigned long>(getpid());
}

bool LibraryIsLoaded(const std::filesystem::path& path) {
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (loaded != nullptr) dlclose(loaded);
  return loaded != nullptr;
}

bool MakeFifo(const std::filesystem::path& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

std::optional<std::string> NullDevice() {
  return "/dev/null";
}

std::int32_t FolderLoadError() {
  return 193;  // platform::kErrorBadFormat
}

std::optional<std::size_t> FolderRuleLooksAt() {
  return std::nullopt;
}

}  // namespace lanternway::testing
