#pragma once

// What a serial device holds beyond the buffers of the port object that has
// it open: the operating system's own input and output queues. The handle is
// the open device's native handle (a file descriptor on POSIX hosts).

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Received bytes waiting in the device's input queue; 0 when there are none
// or the device cannot say.
std::size_t SerialInputQueued(std::intptr_t handle);

// Whether the device takes more output at once, without blocking.
bool SerialTakesOutput(std::intptr_t handle);

// Whether the device has gone away under the open handle: hung up (adapter
// unplugged, the other end of a pty pair closed) or in error.
bool SerialDeviceGone(std::intptr_t handle);

// The device a port name stands for, with every link and every "." and ".."
// resolved, so that one device has one name however it is reached. Empty when
// the name leads to nothing (a link whose adapter is unplugged).
std::string SerialDeviceOf(const std::string& portName);

// Takes the lock that terminal programs agree on for a serial device they
// hold; false when another open of the device holds it. The lock goes with
// the handle when it closes.
bool LockSerialDevice(std::intptr_t handle);

}  // namespace platform
