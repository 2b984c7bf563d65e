#pragma once

// The data pump: on each tick everything the probe sent (waiting in the
// receive ring) goes to the PC port, then what the PC port received goes to
// the probe in chunks, for as long as the probe takes them within the tick's
// time for the probe.

#include <array>
#include <cstdint>
#include <span>

#include "app/com_port.h"
#include "probe/channel_protocol.h"

namespace app {

// Hands a chunk to the probe, waiting at most about `timeoutMs` for it; the
// program's is probe::SendProbeData.
using ChunkSender = probe::SendOutcome (*)(std::int32_t count, const std::uint8_t* chunk,
                                           std::uint32_t timeoutMs);
// Sends the run's line to a probe that came back, waiting at most about
// `timeoutMs`; the program's is probe::RestoreProbeLine.
using LineRestorer = void (*)(std::uint32_t timeoutMs);

inline constexpr std::int32_t kChunkBytes = 64;
inline constexpr std::int32_t kLargestChunk = 48;
// How long one tick may wait for the probe in all: a probe that takes data
// slowly (a slow line) or not at all must not hold the window's thread. During
// a paste faster than the line every tick waits this long, one right after the
// other, so input waits up to this much, and more on a busy machine; at 50 ms
// the window was seen not to answer for 100 ms. The probe's 1 KB buffer still
// never runs dry at 115200 baud between two ticks.
inline constexpr std::uint32_t kProbeBudgetMs = 20;
// A chunk whose writes keep failing (not merely waiting) is given up this long
// after its first failure, as a single write gives up after its deadline.
inline constexpr std::uint32_t kFailingChunkLimitMs = 1000;

// The smaller of 48 and what one Data frame of the current probe carries; at
// least 1.
std::int32_t ChunkLimit();

enum class Direction { kTargetToPc, kPcToTarget };

// Sees the bytes of a run as the pump moves them, whatever the PC port is:
// what the target sent, once the PC port took it, and what the PC sent, once
// read from the PC port (a chunk the probe is slow to take is seen once).
// Called on the window's thread, inside the tick: it must not wait.
class PumpTap {
 public:
  virtual void Seen(Direction direction, std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~PumpTap() = default;
};

// For the window's thread.
class DataPump {
 public:
  // Ring to PC port: while the port is open each byte is written, while it is
  // closed each is discarded. A port whose transmit buffer is full keeps the
  // rest in the ring for the next tick, so nothing is lost while a terminal
  // falls behind. PC port to probe: only while the port is open, chunk after
  // chunk until no byte is ready or the tick's time for the probe is used up.
  // A chunk the probe did not take is kept and goes first at the next tick;
  // while one is kept, nothing more is read from the port, so the terminal
  // feels the back-pressure instead of losing bytes. A probe that came back
  // gets the run's line first (`restore`, when given). Everything the tick
  // waits for the probe, the line included, comes out of one budget counted
  // from the tick's start.
  void Tick(PcPort& port, ChunkSender send, LineRestorer restore = nullptr);

  // A chunk waits for the probe.
  bool Holding() const { return heldCount_ > 0; }

  // The tap that sees the bytes moved from now on; null: none.
  void SetTap(PumpTap* tap) { tap_ = tap; }

 private:
  // Sends the chunk; false when it is kept for the next tick.
  bool Send(ChunkSender send, std::int64_t start);

  std::array<std::uint8_t, kChunkBytes> chunk_{};
  std::int32_t heldCount_ = 0;
  // When the kept chunk first failed (not merely waited); -1 while it did not.
  std::int64_t failingSince_ = -1;
  PumpTap* tap_ = nullptr;
};

}  // namespace app
