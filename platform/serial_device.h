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

// The folder where a user names serial ports without root: links named COMn
// in Lanternway's folder of the user's configuration, "$XDG_CONFIG_HOME/
// lanternway/" (only an absolute XDG_CONFIG_HOME counts, as the XDG rules
// say), else "$HOME/.config/lanternway/". Ends in the folder separator; empty
// when the environment gives no absolute folder.
std::string UserPortFolder();

// The lock that terminal programs agree on for a serial device they hold: an
// exclusive flock on the device itself. It is taken through a handle of its
// own, before the device is configured, so that a device someone else holds
// is never touched; and it holds for as long as this object does.
class SerialDeviceLock {
 public:
  SerialDeviceLock() = default;
  ~SerialDeviceLock() { Release(); }
  SerialDeviceLock(const SerialDeviceLock&) = delete;
  SerialDeviceLock& operator=(const SerialDeviceLock&) = delete;

  // Opens `device` without changing its settings and takes the lock. False
  // when the device cannot be opened, is the master of a pty pair (a new one,
  // when the pty multiplexer was named, whose other end nobody can open), or
  // another open of it holds the lock; `reason` then says which.
  bool Take(const std::string& device, std::string& reason);
  void Release();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace platform
