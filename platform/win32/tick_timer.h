#pragma once

// The data pump's clock on Windows: a message posted to a window one interval
// (1 ms) after the window is done with the last one.
//
// A window timer (SetTimer) of 1 ms fires with the system's timer period,
// every 15.6 ms by default, and so caps what the pump moves per second. Here
// a thread of its own waits on a one-shot waitable timer, with the system's
// timer period lowered to 1 ms for as long as the clock runs, and posts the
// message when it expires. A posted message reaches the window from whatever
// loop dispatches the thread's messages, a message box's or a move of the
// window's included.
//
// One tick is outstanding at a time, and the next is not even due before the
// window has called Handled() for the last: Handled() arms the timer one
// interval from then. A message loop takes posted messages before input and
// paint, so a tick posted the moment a long one ended would always come first
// and a click could wait behind tick after tick; the interval between the end
// of one tick and the next posting is the turn of everything else.

#include <windows.h>

#include <chrono>
#include <thread>

namespace platform {

class TickTimer {
 public:
  TickTimer(HWND window, UINT message,
            std::chrono::milliseconds interval = std::chrono::milliseconds(1));
  ~TickTimer();
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  // Starts the clock: the first tick comes one interval from now. False when
  // the timer cannot be made.
  bool Start();
  // The window is done with the tick it was posted; the next comes one
  // interval from now.
  void Handled();

 private:
  void Run();
  // Arms the timer one interval from now.
  bool Arm();

  HWND window_;
  UINT message_;
  LONGLONG interval100ns_;
  HANDLE timer_ = nullptr;
  HANDLE stop_ = nullptr;
  bool periodRaised_ = false;
  std::thread thread_;
};

}  // namespace platform
