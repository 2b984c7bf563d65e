#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls until the condition holds; false when it did not within the time
// given (long enough for a sanitizer build under load, never waited out when
// things work).
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
