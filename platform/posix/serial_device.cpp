#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

std::size_t SerialInputQueued(std::intptr_t handle) {
  int queued = 0;
  if (ioctl(static_cast<int>(handle), FIONREAD, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

bool SerialTakesOutput(std::intptr_t handle) {
  pollfd device{static_cast<int>(handle), POLLOUT, 0};
  return poll(&device, 1, 0) == 1 && (device.revents & POLLOUT) != 0;
}

bool SerialDeviceGone(std::intptr_t handle) {
  pollfd device{static_cast<int>(handle), 0, 0};
  return poll(&device, 1, 0) == 1 && (device.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string UserPortFolder() {
  const auto absolute = [](const char* folder) { return folder != nullptr && folder[0] == '/'; };
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); absolute(config)) {
    return std::string(config) + "/lanternway/";
  }
  if (const char* home = std::getenv("HOME"); absolute(home)) {
    return std::string(home) + "/.config/lanternway/";
  }
  return {};
}

std::string SerialDeviceOf(const std::string& portName) {
  if (portName.empty() || portName.find('\0') != std::string::npos) {
    return {};
  }
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(portName.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool SerialDeviceLock::Take(const std::string& device, std::string& reason) {
  Release();
  // Opening a tty changes nothing of its line; O_NONBLOCK keeps a modem
  // port from waiting for its carrier.
  const int handle = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (handle < 0) {
    reason = std::strerror(errno);
    return false;
  }
#ifdef TIOCGPTN
  // A pty master is no serial port anyone can reach: opening the multiplexer
  // (/dev/ptmx, or any link to it) makes a new pair whose other end is locked
  // and known to nobody. Only a master answers the question of its number.
  if (unsigned int number = 0; ioctl(handle, TIOCGPTN, &number) == 0) {
    reason = "a pty master, whose other end no terminal can reach";
    close(handle);
    return false;
  }
#endif
  // flock, not a lock file: picocom, minicom, screen and pyserial's exclusive
  // mode take it on the device itself, and it holds against root as well,
  // which the exclusive mode of the tty does not.
  int result = 0;
  do {
    result = flock(handle, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    reason = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
    close(handle);
    return false;
  }
  handle_ = handle;
  return true;
}

void SerialDeviceLock::Release() {
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace platform
