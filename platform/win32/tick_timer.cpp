#include "platform/win32/tick_timer.h"

#include <timeapi.h>

namespace platform {
namespace {

// A timer that keeps to its period without the system's timer period lowered
// (Windows 10 1803 on); older releases and wine refuse the flag.
constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

HANDLE MakeTimer() {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
  if (timer == nullptr) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  return timer;
}

}  // namespace

TickTimer::TickTimer(HWND window, UINT message) : window_(window), message_(message) {}

TickTimer::~TickTimer() {
  if (thread_.joinable()) {
    SetEvent(stop_);
    thread_.join();
  }
  if (timer_ != nullptr) CloseHandle(timer_);
  if (stop_ != nullptr) CloseHandle(stop_);
  if (periodRaised_) timeEndPeriod(1);
}

bool TickTimer::Start() {
  if (thread_.joinable()) return true;
  timer_ = MakeTimer();
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (timer_ == nullptr || stop_ == nullptr) return false;
  periodRaised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
  LARGE_INTEGER due{};
  due.QuadPart = -10'000;  // 1 ms from now, in 100 ns units
  if (SetWaitableTimer(timer_, &due, 1, nullptr, nullptr, FALSE) == 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TickTimer::Run() {
  const HANDLE handles[] = {stop_, timer_};
  while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    int state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kPostedAndDue) break;
      const int next = state == kIdle ? kPosted : kPostedAndDue;
      if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
        if (next == kPosted) Post();
        break;
      }
    }
  }
}

void TickTimer::Handled() {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kIdle) return;
    const int next = state == kPostedAndDue ? kPosted : kIdle;
    if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
      if (next == kPosted) Post();
      return;
    }
  }
}

void TickTimer::Post() {
  if (PostMessageW(window_, message_, 0, 0) == 0) {
    // A full queue or a window gone: the next expiry tries again.
    state_.store(kIdle, std::memory_order_release);
  }
}

}  // namespace platform
