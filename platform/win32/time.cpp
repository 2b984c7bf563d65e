/*
 * Supplies the Win32 sleep and the high-resolution performance counter behind the platform
 * interfaces: each is one constant-initialized object wrapped in a seam, and SleeperSeam and
 * PerformanceCounterSeam return references to those seams.
 */
#include <windows.h>

#include "platform/performance_counter.h"
#include "platform/sleep.h"

namespace platform {
namespace {

class Win32Sleeper final : public Sleeper {
 public:
  void SleepMs(std::uint32_t milliseconds) override { Sleep(milliseconds); }
};

class QueryPerformanceCounterClock final : public PerformanceCounter {
 public:
  bool Frequency(std::int64_t& ticksPerSecond) override {
    LARGE_INTEGER frequency{};
    // A zero result or a non-positive rate both report failure, so ticksPerSecond is left as it
    // was and is never given zero or a negative rate.
    if (QueryPerformanceFrequency(&frequency) == 0 || frequency.QuadPart <= 0) {
      return false;
    }
    ticksPerSecond = frequency.QuadPart;
    return true;
  }
  bool Read(std::int64_t& ticks) override {
    LARGE_INTEGER now{};
    if (QueryPerformanceCounter(&now) == 0) {
      return false;
    }
    ticks = now.QuadPart;
    return true;
  }
};

constinit Win32Sleeper gSleeper;
constinit Seam<Sleeper> gSleeperSeam{gSleeper};
constinit QueryPerformanceCounterClock gCounter;
constinit Seam<PerformanceCounter> gCounterSeam{gCounter};

}  // namespace

Seam<Sleeper>& SleeperSeam() {
  return gSleeperSeam;
}
Seam<PerformanceCounter>& PerformanceCounterSeam() {
  return gCounterSeam;
}

}  // namespace platform
