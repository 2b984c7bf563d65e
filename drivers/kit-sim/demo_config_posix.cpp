// Reading the demo configuration on POSIX hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "drivers/kit-sim/demo_config.h"

namespace kitsim {

std::optional<DemoConfig> ReadDemoConfig(const std::string& path,
                                         std::vector<std::string>& complaints) {
  std::vector<std::string> ignored;
  // The fallback is what an empty text parses to, which the messages below describe as one maker's
  // probe; its own complaints are dropped so that only this file's troubles are reported.
  const DemoConfig fallback = ParseDemoConfig({}, path, ignored);
  // Non-blocking: opening a FIFO would wait for a writer, a device for its
  // line; neither is read anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path through something that is not a folder, means there is no
    // configuration: the caller gets no value and no complaint is added.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    complaints.push_back(path + ": cannot be opened (" + std::strerror(errno) +
                         "); one maker's probe is plugged in");
    return fallback;
  }
  struct stat status {};
  // fstat on the open descriptor checks the very file that would be read, so a FIFO or device
  // opened without waiting is closed again unread.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    complaints.push_back(path +
                         ": not a regular file, so not read; one maker's probe is plugged in");
    return fallback;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t count = read(fd, chunk.data(), chunk.size());
    // An interrupted read is retried rather than taken as a failure.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      complaints.push_back(path + ": cannot be read (" + std::strerror(errno) +
                           "); one maker's probe is plugged in");
      close(fd);
      return fallback;
    }
    if (count == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
    // With 4096-byte chunks and a 65536-byte limit, sixteen chunks fill exactly the limit; only a
    // seventeenth read that returns data pushes past it and triggers the cut and the complaint.
    if (text.size() > kLargestDemoConfig) {
      text.resize(kLargestDemoConfig);
      complaints.push_back(path + ": only its first " + std::to_string(kLargestDemoConfig) +
                           " bytes are read");
      break;
    }
  }
  close(fd);
  return ParseDemoConfig(text, path, complaints);
}

}  // namespace kitsim
