/*
 * Moves whole runs of bytes between a caller's buffer and the device's buffers, instead of one
 * byte at a time, and range-checks the data-bits and stop-bits settings. Read and Write raise
 * ComPortError while the port is closed.
 */
#include "app/com_port.h"

#include <algorithm>

namespace app {

std::size_t ComPort::Read(std::uint8_t* buffer, std::size_t capacity) {
  RequireOpen("read");
  std::size_t got = 0;
  // CharReady may refill the emptied buffer from the device, so the loop keeps going until
  // capacity is reached or nothing more arrives.
  while (got < capacity && CharReady()) {
    const std::span<const std::uint8_t> unread = Unread();
    const std::size_t run = std::min(capacity - got, unread.size());
    std::copy_n(unread.data(), run, buffer + got);
    Take(run);
    got += run;
  }
  return got;
}

std::size_t ComPort::Write(const std::uint8_t* bytes, std::size_t count) {
  RequireOpen("write");
  std::size_t put = 0;
  while (put < count) {
    const std::size_t room = WriteRoom();
    // No room means a full buffer or a closed port; the count written so far is returned.
    if (room == 0) {
      break;
    }
    const std::size_t run = std::min(room, count - put);
    Queue(bytes + put, run);
    put += run;
  }
  return put;
}

void ComPort::SetDataBits(std::uint16_t dataBits) {
  if (dataBits >= 5 && dataBits <= 8) {
    dataBits_ = dataBits;
  }
}

void ComPort::SetStopBits(std::uint16_t stopBits) {
  if (stopBits == 1 || stopBits == 2) {
    stopBits_ = stopBits;
  }
}

void ComPort::RequireOpen(const char* operation) const {
  if (!Open()) {
    throw ComPortError(std::string(operation) + " on a closed port");
  }
}

}  // namespace app
