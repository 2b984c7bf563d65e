#include "app/data_pump.h"

#include <algorithm>

#include "probe/receive_ring.h"
#include "support/clock.h"
#include "usb/probe_profile.h"

namespace app {
namespace {

constexpr std::int64_t kBudgetUs = static_cast<std::int64_t>(kProbeBudgetMs) * 1000;
constexpr std::int64_t kFailingChunkLimitUs =
    static_cast<std::int64_t>(kFailingChunkLimitMs) * 1000;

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

}  // namespace

std::int32_t ChunkLimit() {
  return std::clamp(usb::CurrentProfile().packetSize.load() - 4, 1, kLargestChunk);
}

bool DataPump::Send(ChunkSender send, std::int64_t start) {
  const std::int64_t used = support::ClockElapsed(start, support::ClockMicroseconds());
  const std::int64_t leftMs = (kBudgetUs - used) / 1000;
  if (leftMs < 1) {
    return false;  // the tick's time is up; the chunk waits for the next one
  }
  const probe::SendOutcome outcome =
      send(heldCount_, chunk_.data(), static_cast<std::uint32_t>(leftMs));
  if (outcome == probe::SendOutcome::kFailed) {
    const std::int64_t now = support::ClockMicroseconds();
    if (failingSince_ < 0) {
      failingSince_ = now;
    }
    if (support::ClockElapsed(failingSince_, now) <= kFailingChunkLimitUs) {
      return false;
    }
  } else if (outcome == probe::SendOutcome::kNotTaken) {
    return false;
  }
  // Sent, dropped, or failed for too long: the next chunk comes from the port.
  heldCount_ = 0;
  failingSince_ = -1;
  return true;
}

void DataPump::Tick(PcPort& port, ChunkSender send, LineRestorer restore) {
  // The budget counts from here: a line restore that waited leaves the chunks
  // only what is left of it, or the tick would hold the window twice as long.
  const std::int64_t start = support::ClockMicroseconds();
  if (restore != nullptr) {
    restore(kProbeBudgetMs);
  }
  RingToPort(port);
  if (!port.IsOpen()) {
    // The run is over; a kept chunk goes the way of bytes of a closed port.
    heldCount_ = 0;
    failingSince_ = -1;
    return;
  }
  if (Holding() && !Send(send, start)) {
    port.DrainDone();
    return;
  }
  const std::int32_t limit = ChunkLimit();
  bool portFailed = false;
  while (!portFailed && port.IsOpen() && port.CharReady()) {
    std::int32_t count = 0;
    try {
      while (count < limit && port.CharReady()) {
        chunk_[static_cast<std::size_t>(count)] = port.GetChar();
        ++count;
      }
    } catch (const ComPortError&) {
      portFailed = true;  // the port went away mid-chunk; what was read still goes
    }
    if (count == 0) {
      continue;
    }
    heldCount_ = count;
    if (!Send(send, start)) {
      break;
    }
  }
  port.DrainDone();
}

}  // namespace app
