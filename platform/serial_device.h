#pragma once

// What a serial device holds beyond the buffers of the port object that has
// it open: the operating system's own input and output queues. The handle is
// the open device's native handle (a file descriptor on POSIX hosts).

#include <cstddef>
#include <cstdint>

namespace platform {

// Received bytes waiting in the device's input queue; 0 when there are none
// or the device cannot say.
std::size_t SerialInputQueued(std::intptr_t handle);

// Whether the device takes more output at once, without blocking.
bool SerialTakesOutput(std::intptr_t handle);

}  // namespace platform
