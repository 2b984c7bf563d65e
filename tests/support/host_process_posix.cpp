/*
 * Answers the host questions of the test support header on POSIX hosts, through /proc/self/task,
 * dlopen, mkfifo and bind. WaitedOnFifo runs the caller's load on this thread while a helper
 * thread polls the FIFO. A load that blocks opening the FIFO for reading is released by the
 * helper's brief open for writing.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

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
  // RTLD_NOLOAD hands back a handle only for a library already in the process and loads nothing.
  // The handle adds a reference, so it is closed again at once.
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (loaded != nullptr) dlclose(loaded);
  return loaded != nullptr;
}

bool MakeFifo(const std::filesystem::path& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

bool MakeSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  // The zero-filled address supplies the terminating zero, so a name of sizeof sun_path bytes or
  // more is refused.
  if (name.size() >= sizeof address.sun_path) return false;
  name.copy(address.sun_path, name.size());
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0) return false;
  const bool made = bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(socket);
  return made;
}

bool WaitedOnFifo(const std::filesystem::path& path, const std::function<void()>& load) {
  std::atomic<bool> done{false};
  std::atomic<bool> waited{false};
  std::thread writer([&] {
    while (!done.load()) {
      // Opening a FIFO for writing without blocking succeeds only while a
      // reader waits.
      struct stat info {};
      // Checking the type first keeps the writer from opening anything but a FIFO. It also keeps
      // polling while the FIFO does not exist yet.
      const bool isFifo = stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
      const int fifo = isFifo ? open(path.c_str(), O_WRONLY | O_NONBLOCK) : -1;
      if (fifo >= 0) {
        waited.store(true);
        close(fifo);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  load();
  // done is set only after load returns, so the writer polls for the whole load.
  done.store(true);
  writer.join();
  return waited.load();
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
