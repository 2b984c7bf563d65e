#pragma once

// The headless bridge's clock: a one-shot timerfd re-armed one interval after
// each tick has finished, as the window's tick timer is, and the signals that
// ask the program to end (SIGTERM, SIGINT, SIGHUP), brought to the loop
// through a pipe the handler writes their number to. A signal the program was
// started with ignored (nohup) stays ignored. One loop at a time; the
// handlers it replaced are put back when it goes.

#include <chrono>
#include <functional>
#include <string>

#include "platform/ending_signals.h"

namespace app::console {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False, with the reason, when the timer or the pipe could not be made.
  bool Ready(std::string& reason) const;

  enum class End { kSignal, kTickStopped, kFailed };

  // Calls `tick` every `interval` until an ending signal arrives, `tick`
  // returns false, or waiting fails. A signal that arrived before Run (during
  // an open, say) ends it before its first tick. Later ones are taken and
  // ignored while the loop lives, so an end under way is never cut short.
  End Run(std::chrono::nanoseconds interval, const std::function<bool()>& tick);

  // The signal that ended Run; 0 before one did.
  int EndingSignal() const { return signal_; }

 private:
  platform::EndingSignalPipe signals_;
  int timer_ = -1;
  std::string failure_;
  int signal_ = 0;
};

}  // namespace app::console
