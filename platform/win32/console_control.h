#pragma once

// The console's requests to end a program, brought to its event loop: while a
// ConsoleControl lives, the console's control handler marks the first request
// and sets an event the loop waits on. Windows runs the handler on a thread
// of its own, started in the process for each event.
//
// Ctrl-C and Ctrl-Break only ask: the program ends when its loop is done.
// When the console is closed, the user logs off or the system shuts down,
// Windows ends the process as soon as the handler returns, with a status of
// its own (and after a grace time of its own, some 5 s, if it does not):
// there the handler holds on until the loop has closed what it had open
// (Closed(), which the destructor also says), for at most kCloseGrace, and
// then ends the process itself with the status the program gives for an end
// asked from outside.
//
// Ctrl-C ignored from the start (a process started in a new process group, or
// one that inherited the ignoring) stays ignored: Windows then never calls the
// handler for it. One object at a time; its handler goes with it.

#include <windows.h>

#include <chrono>
#include <string>

namespace platform {

class ConsoleControl {
 public:
  // Longer than Windows waits for a closed console, so that Windows' own
  // grace time, not this one, decides how long a close may take there.
  static constexpr std::chrono::milliseconds kCloseGrace{10'000};

  explicit ConsoleControl(int endedStatus);
  ~ConsoleControl();
  ConsoleControl(const ConsoleControl&) = delete;
  ConsoleControl& operator=(const ConsoleControl&) = delete;

  // Why the handler could not be installed; empty when it was.
  const std::string& Failure() const { return failure_; }

  // Set from the first request on (a manual-reset event), for the loop to
  // wait on.
  HANDLE Requested() const;
  // The first request's control event (CTRL_C_EVENT, ...); -1 before one.
  int Request() const;

  // What the loop had open is closed: a handler holding on for that ends the
  // process.
  void Closed();

 private:
  std::string failure_;
  bool installed_ = false;
};

}  // namespace platform
