#pragma once

// Running a Qt event loop (and with it the window's 1 ms pump) from a test,
// without spinning a core while nothing is pending.

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace lanternway_test {

inline void RunEventsOnce() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline void RunEventsFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) RunEventsOnce();
}

// Runs the event loop until the condition holds; false when `limit` passed
// first.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunEventsOnce();
  }
  return true;
}

}  // namespace lanternway_test
