#pragma once

// The demo's target microcontroller: it echoes every byte it receives and
// prints a numbered line every second. Its owner calls Due() when the next
// line is due or bytes reached the target, and sends what it returns.

#include <chrono>
#include <cstdint>
#include <string>

namespace probemodel {

class DemoTarget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DemoTarget(Clock::time_point start) : nextLine_(start + std::chrono::seconds(1)) {}

  Clock::time_point NextLine() const { return nextLine_; }

  // The lines due by `now`; the lines a stalled owner missed are skipped,
  // not sent in a burst.
  std::string LinesDue(Clock::time_point now);

 private:
  Clock::time_point nextLine_;
  unsigned lineNumber_ = 0;
};

}  // namespace probemodel
