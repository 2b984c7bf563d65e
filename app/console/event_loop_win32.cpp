#include "app/console/event_loop.h"

#include <windows.h>
//
#include <timeapi.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>

#include "app/console/options.h"
#include "platform/win32/console_control.h"

namespace app::console {
namespace {

// A timer that keeps to its due time without the system's timer period
// lowered (Windows 10 1803 on); older releases refuse the flag. Wine takes it,
// and its timers keep to about 1 ms either way.
constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

int SignalOf(int controlEvent) {
  switch (controlEvent) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;
  }
}

}  // namespace

class EventLoop::Host {
 public:
  ~Host() {
    if (timer != nullptr) CloseHandle(timer);
    if (periodLowered) timeEndPeriod(1);
  }

  // A closed console, log off or shut down ends the process as an end asked
  // from outside does, once the run is closed.
  platform::ConsoleControl control{kExitEnded};
  HANDLE timer = nullptr;
  // A timer without the flag expires on the system's timer period, 15.6 ms
  // unless some program has lowered it: this one does, to 1 ms, while it
  // lives.
  bool periodLowered = false;
};

EventLoop::EventLoop() : host_(std::make_unique<Host>()) {
  if (!host_->control.Failure().empty()) {
    failure_ = host_->control.Failure();
    return;
  }
  host_->timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
  if (host_->timer == nullptr) {
    host_->timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    host_->periodLowered = host_->timer != nullptr && timeBeginPeriod(1) == TIMERR_NOERROR;
  }
  if (host_->timer == nullptr) {
    failure_ = "no timer: error " + std::to_string(GetLastError());
  }
}

// From here on a handler holding on for a closed console ends the process:
// the run was closed before the loop went.
EventLoop::~EventLoop() = default;

bool EventLoop::Ready(std::string& reason) const {
  reason = failure_;
  return failure_.empty();
}

EventLoop::End EventLoop::Run(std::chrono::nanoseconds interval,
                              const std::function<bool()>& tick) {
  // Relative, in 100 ns units; an interval of 0 still has to fire.
  LARGE_INTEGER due{};
  due.QuadPart = -std::max<std::int64_t>(interval.count() / 100, 1);
  const HANDLE timer = host_->timer;
  const auto arm = [&] { return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0; };
  if (!arm()) {
    return End::kFailed;
  }
  // A request comes first when both are due: it is the lower index.
  const HANDLE watched[] = {host_->control.Requested(), timer};
  for (;;) {
    switch (WaitForMultipleObjects(2, watched, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
        // The event stays set: later requests are taken with it, and an end
        // under way is never cut short.
        signal_ = SignalOf(host_->control.Request());
        return End::kSignal;
      case WAIT_OBJECT_0 + 1:
        if (!tick()) {
          return End::kTickStopped;
        }
        // The next tick one interval after this one finished, however long
        // it took: a slow tick is never followed by a burst of late ones.
        if (!arm()) {
          return End::kFailed;
        }
        break;
      default:
        return End::kFailed;
    }
  }
}

}  // namespace app::console
