/*
 * Yields one numbered line per second, at most one per call.
 */
#include "drivers/probe-model/demo_target.h"

namespace probemodel {

std::string DemoTarget::LinesDue(Clock::time_point now) {
  if (now < nextLine_) {
    return {};
  }
  std::string line = "Lanternway demo target: line " + std::to_string(++lineNumber_) + "\r\n";
  // Skips every second missed while stalled.
  while (nextLine_ <= now) {
    nextLine_ += std::chrono::seconds(1);
  }
  return line;
}

}  // namespace probemodel
