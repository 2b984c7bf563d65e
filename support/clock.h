#pragma once

// The microsecond clock: one per process, counting from its first reading, on
// the host's high-resolution counter; and a busy wait on it.

#include <cstdint>

#include "platform/performance_counter.h"
#include "platform/seam.h"

namespace support {

class MicroClock {
 public:
  struct Scaling {
    std::int64_t frequency;
    std::int64_t base;
    std::uint32_t lowMask;
    std::uint32_t highMask;
    std::int64_t multiplier;
    std::int64_t divisor;
  };

  static constexpr std::int64_t kDefaultFrequency = 1'193'182;
  static constexpr const char* kNoCounterText =
      "Error: No Hi-Res Timer. Use FREQ command-line parameter.";

  // Reads `counter`, or the host's counter (through its seam) when null.
  explicit constexpr MicroClock(platform::PerformanceCounter* counter = nullptr) noexcept
      : counter_(counter) {}

  // The set-up; runs once, at the first reading. Without a counter it shows
  // an error box and keeps the default scaling.
  void Init();
  // Ticks since the base. A counter that steps back moves the base, so this
  // never goes negative. Without a counter, and for a reading the counter
  // cannot give, the count is one tick past the previous one, so that readings
  // always advance.
  std::int64_t ReadCounter();
  // Microseconds since the set-up; wraps to 0 with the masked count.
  std::int64_t Microseconds();
  std::uint32_t Microseconds32() { return static_cast<std::uint32_t>(Microseconds()); }
  // Microseconds from reading `start` to the later reading `now`, also when the
  // masked count wrapped in between.
  std::int64_t Elapsed(std::int64_t start, std::int64_t now) const;
  // Spins until more than `microseconds` have passed; 0 returns at once without
  // a reading, a negative value after one reading.
  void BusyWait(std::int32_t microseconds);

  bool IsSetUp() const { return setUp_; }
  Scaling CurrentScaling() const {
    return {frequency_, base_, lowMask_, highMask_, multiplier_, divisor_};
  }

 private:
  platform::PerformanceCounter& Counter() const;
  std::int64_t Scale(std::int64_t masked) const { return masked * multiplier_ / divisor_; }

  platform::PerformanceCounter* counter_;
  bool setUp_ = false;
  bool hasCounter_ = false;
  std::int64_t frequency_ = kDefaultFrequency;
  std::int64_t base_ = 0;
  std::int64_t lastRaw_ = 0;
  std::uint32_t lowMask_ = 0xFFFFFFFFu;
  std::uint32_t highMask_ = 0x7FFu;
  std::int64_t multiplier_ = 1'000'000;
  std::int64_t divisor_ = kDefaultFrequency;
};

// The process's clock; tests put their own in place through the seam.
platform::Seam<MicroClock>& ProcessClockSeam();

inline void ClockInit() {
  ProcessClockSeam().Get().Init();
}
inline std::int64_t ReadCounter() {
  return ProcessClockSeam().Get().ReadCounter();
}
inline std::int64_t ClockMicroseconds() {
  return ProcessClockSeam().Get().Microseconds();
}
inline std::uint32_t ClockMicroseconds32() {
  return ProcessClockSeam().Get().Microseconds32();
}
inline std::int64_t ClockElapsed(std::int64_t start, std::int64_t now) {
  return ProcessClockSeam().Get().Elapsed(start, now);
}
inline void BusyWait(std::int32_t microseconds) {
  ProcessClockSeam().Get().BusyWait(microseconds);
}

}  // namespace support
