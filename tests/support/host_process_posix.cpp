#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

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

std::string ProgramPathTooLongToName(const std::filesystem::path& ancestor) {
  std::string path = ancestor.string();
  while (path.size() <= PATH_MAX) path += "/" + std::string(200, 'd');
  return path + "/lanternway";
}

}  // namespace lanternway::testing
