#pragma once

#include <cstdint>

#include "platform/seam.h"

namespace platform {

// Suspends the calling thread. Called from the window's thread and from the
// kit's callback thread.
class Sleeper {
 public:
  virtual void SleepMs(std::uint32_t milliseconds) = 0;

 protected:
  ~Sleeper() = default;
};

Seam<Sleeper>& SleeperSeam();

inline void SleepMs(std::uint32_t milliseconds) {
  SleeperSeam().Get().SleepMs(milliseconds);
}

}  // namespace platform
