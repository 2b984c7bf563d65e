#pragma once

// One direction of a simulated target's UART when it moves bytes at a set
// rate. A byte that enters waits until its time has come: one byte time after
// the byte before it, or one byte time after it entered when the line was idle.
// Due bytes move on to the queue the caller gives. At rate 0 every byte moves
// on as it enters. Not thread safe: its owner guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace probemodel {

class UartPacer {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint32_t rate() const { return rate_; }

  // Moves what is due under the old rate to `out`, then carries on at the new
  // one from `now`; rate 0 moves every waiting byte at once.
  void SetRate(std::uint32_t bytesPerSecond, Clock::time_point now, std::deque<std::uint8_t>& out);
  void Enter(const std::uint8_t* bytes, std::uint32_t count, Clock::time_point now,
             std::deque<std::uint8_t>& out);
  // Moves every byte due by `now` to `out`.
  void Release(Clock::time_point now, std::deque<std::uint8_t>& out);
  // When the oldest waiting byte is due; Clock::time_point::max() when none waits.
  Clock::time_point NextDue() const;
  // When `count` more of the waiting bytes will have passed (NextDue() for 1);
  // Clock::time_point::max() when fewer wait, or at rate 0.
  Clock::time_point DueAfter(std::uint64_t count) const;
  // Bytes that entered and have not passed yet.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::uint32_t rate_ = 0;
  std::deque<std::uint8_t> waiting_;
  // Byte k (from 1) after the anchor is due at anchor + k / rate seconds.
  Clock::time_point anchor_{};
  std::uint64_t passed_ = 0;  // bytes moved on since the anchor
};

}  // namespace probemodel
