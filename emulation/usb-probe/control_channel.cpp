#include "emulation/usb-probe/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace usbprobe {
namespace {

// A longer line is handed on in pieces of this size, and rejected as such.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

ControlChannel::ControlChannel(std::string path, std::function<void(std::string_view)> onLine)
    : path_(std::move(path)), onLine_(std::move(onLine)) {
  struct stat existing {};
  if (lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISFIFO(existing.st_mode)) {
      throw std::runtime_error(path_ + " exists and is not a FIFO; not replacing it");
    }
    unlink(path_.c_str());
  }
  if (mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFO " + path_ + ": " + std::strerror(errno));
  }
  // Opened for writing too, so that the reader never sees an end of file when
  // a writer closes, and the open does not wait for one.
  fifo_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    const int error = errno;
    if (fifo_ >= 0) close(fifo_);
    unlink(path_.c_str());
    throw std::runtime_error("cannot open the FIFO " + path_ + ": " + std::strerror(error));
  }
  reader_ = std::thread([this] { Run(); });
}

ControlChannel::~ControlChannel() {
  const char stop = 0;
  if (write(stop_[1], &stop, 1) != 1) {
    // The reader then stays in poll(); the file descriptors below still go.
  }
  reader_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(fifo_);
  unlink(path_.c_str());
}

void ControlChannel::Run() {
  std::string pending;
  for (;;) {
    pollfd watched[2] = {{fifo_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    char chunk[512];
    const ssize_t count = read(fifo_, chunk, sizeof chunk);
    if (count <= 0) continue;
    pending.append(chunk, static_cast<std::size_t>(count));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      onLine_(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
    if (pending.size() > kLongestLine) {
      onLine_(pending);
      pending.clear();
    }
  }
}

}  // namespace usbprobe
