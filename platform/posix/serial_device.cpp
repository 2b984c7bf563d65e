#include "platform/serial_device.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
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

std::string SerialDeviceOf(const std::string& portName) {
  if (portName.empty() || portName.find('\0') != std::string::npos) {
    return {};
  }
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(portName.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool LockSerialDevice(std::intptr_t handle) {
  // flock, not a lock file: picocom, minicom, screen and pyserial's exclusive
  // mode take it on the device itself, and it holds against root as well,
  // which the exclusive-open mode of the tty does not.
  int result = 0;
  do {
    result = flock(static_cast<int>(handle), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace platform
