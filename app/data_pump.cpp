#include "app/data_pump.h"

#include <algorithm>
#include <array>

#include "probe/receive_ring.h"
#include "usb/probe_profile.h"

namespace app {
namespace {

void RingToPort(PcPort& port) {
  std::uint8_t byte = 0;
  if (!port.IsOpen()) {
    while (probe::RingPop(byte)) {
    }
    return;
  }
  try {
    // Room is asked again whenever it is used up: the port may have handed
    // its buffer on meanwhile.
    for (;;) {
      const std::size_t room = port.WriteRoom();
      std::size_t moved = 0;
      while (moved < room && probe::RingPop(byte)) {
        port.PutChar(byte);
        ++moved;
      }
      if (room == 0 || moved < room) {
        break;
      }
    }
  } catch (const ComPortError&) {
    // The port went away under the write; the byte in hand goes the way of
    // bytes taken while the port is closed.
  }
}

void PortToProbe(PcPort& port, ChunkSender send) {
  const std::int32_t limit = ChunkLimit();
  std::array<std::uint8_t, kChunkBytes> chunk{};
  bool portFailed = false;
  while (!portFailed && port.IsOpen() && port.CharReady()) {
    std::int32_t count = 0;
    try {
      while (count < limit && port.CharReady()) {
        chunk[static_cast<std::size_t>(count)] = port.GetChar();
        ++count;
      }
    } catch (const ComPortError&) {
      portFailed = true;  // the port went away mid-chunk; what was read still goes
    }
    if (count > 0) {
      send(count, chunk.data());
    }
  }
  port.DrainDone();
}

}  // namespace

std::int32_t ChunkLimit() {
  return std::clamp(usb::CurrentProfile().packetSize.load() - 4, 1, kLargestChunk);
}

void PumpTick(PcPort& port, ChunkSender send) {
  RingToPort(port);
  if (port.IsOpen()) {
    PortToProbe(port, send);
  }
}

}  // namespace app
