#include "platform/serial_device.h"

#include <poll.h>
#include <sys/ioctl.h>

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

}  // namespace platform
