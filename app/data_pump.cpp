#include "app/data_pump.h"

#include <algorithm>

#include "probe/receive_ring.h"
#include "support/clock.h"

namespace app {
namespace {

constexpr std::int64_t kBudgetUs = static_cast<std::int64_t>(kProbeBudgetMs) * 1000;
constexpr std::int64_t kFailingChunkLimitUs =
    static_cast<std::int64_t>(kFailingChunkLimitMs) * 1000;

void RingToPort(PcPort& port, PumpTap* tap) {
  probe::ReceiveRing& ring = probe::TheReceiveRing();
  if (!port.IsOpen()) {
    for (auto run = ring.Readable(); !run.empty(); run = ring.Readable()) {
      ring.Consume(run.size());
    }
    return;
  }
  try {
    // Run by run (the ring's storage wraps once), for as long as the port
    // takes whole runs.
    for (auto run = ring.Readable(); !run.empty(); run = ring.Readable()) {
      const std::size_t taken = port.Write(run.data(), run.size());
      if (tap != nullptr && taken > 0) {
        tap->Seen(Direction::kTargetToPc, run.first(taken));
      }
      ring.Consume(taken);
      if (taken < run.size()) {
        break;
      }
    }
  } catch (const ComPortError&) {
    // The port went away under the write; what it had not taken goes the way
    // of bytes taken while the port is closed, at the next tick.
  }
}

}  // namespace

std::int32_t ChunkLimit() {
  return std::clamp(probe::DataPayloadLimit(), 1, kLargestChunk);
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
  RingToPort(port, tap_);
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
  const auto limit = static_cast<std::size_t>(ChunkLimit());
  while (port.IsOpen()) {
    std::size_t count = 0;
    try {
      // A port that went away mid-chunk gives what it read first, which
      // still goes.
      count = port.Read(chunk_.data(), limit);
    } catch (const ComPortError&) {
      break;
    }
    if (count == 0) {
      break;
    }
    heldCount_ = static_cast<std::int32_t>(count);
    if (tap_ != nullptr) {
      tap_->Seen(Direction::kPcToTarget, std::span<const std::uint8_t>(chunk_.data(), count));
    }
    if (!Send(send, start)) {
      break;
    }
  }
  port.DrainDone();
}

}  // namespace app
