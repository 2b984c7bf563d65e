#pragma once

// The data pump's clock on Windows: a message posted to a window about once a
// millisecond.
//
// A window timer (SetTimer) of 1 ms fires with the system's timer period,
// every 15.6 ms by default, and so caps what the pump moves per second. Here
// a thread of its own waits on a periodic 1 ms waitable timer, with the
// system's timer period lowered to 1 ms for as long as the clock runs, and
// posts the message on each expiry. A posted message reaches the window from
// whatever loop dispatches the thread's messages, a message box's or a move of
// the window's included. One tick is outstanding at a time: the next is posted
// only once the window has called Handled() for the last, so ticks never pile
// up behind a handler that takes long. An expiry that came meanwhile is not
// lost: Handled() posts its tick at once (one, however many came).

#include <windows.h>

#include <atomic>
#include <thread>

namespace platform {

class TickTimer {
 public:
  TickTimer(HWND window, UINT message);
  ~TickTimer();
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  // Starts posting; false when the timer cannot be made.
  bool Start();
  // The window is done with the tick it was posted.
  void Handled();

 private:
  enum State : int { kIdle, kPosted, kPostedAndDue };

  void Run();
  // Posts the tick, or, when that fails, goes back to waiting for the next
  // expiry.
  void Post();

  HWND window_;
  UINT message_;
  HANDLE timer_ = nullptr;
  HANDLE stop_ = nullptr;
  bool periodRaised_ = false;
  std::atomic<int> state_{kIdle};
  std::thread thread_;
};

}  // namespace platform
