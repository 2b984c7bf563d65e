#pragma once

// The headless bridge's clock: a one-shot timer re-armed one interval after
// each tick has finished, as the window's tick timer is, and the requests to
// end the program from outside, each host's own, which end the loop.
//
// POSIX hosts (event_loop_posix.cpp): a timerfd, and SIGTERM, SIGINT and
// SIGHUP brought to a poll through a pipe the handler writes their number to.
// A signal the program was started with ignored (nohup) stays ignored.
//
// Windows (event_loop_win32.cpp): a waitable timer, and the console's control
// events (Ctrl-C, Ctrl-Break, the console closed, log off, shut down), which
// the console's handler turns into an event the loop waits on
// (platform/win32/console_control.h). Ctrl-C ignored from the start stays
// ignored. For the last three Windows ends the process once the handler
// returns: the handler holds on until this loop is gone, so the run is closed
// first, and then ends the process itself with status kExitEnded, which the
// program gives for Ctrl-C too.
//
// One loop at a time; what it replaced is put back when it goes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace app::console {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False, with the reason, when the timer or the way to hear of the ending
  // requests could not be made.
  bool Ready(std::string& reason) const;

  enum class End { kSignal, kTickStopped, kFailed };

  // Calls `tick` every `interval` until an ending signal arrives, `tick`
  // returns false, or waiting fails. A signal that arrived before Run (during
  // an open, say) ends it before its first tick. Later ones are taken and
  // ignored while the loop lives, so an end under way is never cut short.
  End Run(std::chrono::nanoseconds interval, const std::function<bool()>& tick);

  // The signal that ended Run; 0 before one did. On Windows the console's
  // event as the C runtime names it: SIGINT for Ctrl-C, SIGBREAK for
  // Ctrl-Break, SIGTERM for the console closed, log off and shut down.
  int EndingSignal() const { return signal_; }

 private:
  // The timer and the requests to end, as the host has them.
  class Host;
  std::unique_ptr<Host> host_;
  std::string failure_;
  int signal_ = 0;
};

}  // namespace app::console
