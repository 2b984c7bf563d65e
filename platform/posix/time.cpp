/*
 * POSIX versions of the Sleeper and PerformanceCounter services. Each is a constinit static
 * wrapped in a Seam, and the accessor functions return those seams so tests can swap in doubles.
 */
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/performance_counter.h"
#include "platform/sleep.h"

namespace platform {
namespace {

class PosixSleeper final : public Sleeper {
 public:
  void SleepMs(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

// CLOCK_MONOTONIC in nanoseconds: never steps with the wall clock.
class MonotonicCounter final : public PerformanceCounter {
 public:
  bool Frequency(std::int64_t& ticksPerSecond) override {
    ticksPerSecond = 1'000'000'000;
    return true;
  }
  bool Read(std::int64_t& ticks) override {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
      return false;
    }
    // 2 s and 500 ns give 2'000'000'500 ticks.
    ticks = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return true;
  }
};

// constinit makes these ready before any dynamic initialisation, so the seams can be used from
// other statics' constructors.
constinit PosixSleeper gSleeper;
constinit Seam<Sleeper> gSleeperSeam{gSleeper};
constinit MonotonicCounter gCounter;
constinit Seam<PerformanceCounter> gCounterSeam{gCounter};

}  // namespace

Seam<Sleeper>& SleeperSeam() {
  return gSleeperSeam;
}
Seam<PerformanceCounter>& PerformanceCounterSeam() {
  return gCounterSeam;
}

}  // namespace platform
