#pragma once

// Running the event loop until a condition holds; the pty pair that stands in
// for a PC serial port comes with it.

#include <QCoreApplication>
#include <chrono>

#include "tests/support/pty_pair.h"

namespace lanternway_test {

// Runs the event loop (and so the pump) until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace lanternway_test
