#pragma once

#include <cstdint>

#include "platform/seam.h"

namespace platform {

// The host's high-resolution counter. Either call answers false when the host
// has no such counter.
class PerformanceCounter {
 public:
  virtual bool Frequency(std::int64_t& ticksPerSecond) = 0;
  virtual bool Read(std::int64_t& ticks) = 0;

 protected:
  ~PerformanceCounter() = default;
};

Seam<PerformanceCounter>& PerformanceCounterSeam();

}  // namespace platform
