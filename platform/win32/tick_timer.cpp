#include "platform/win32/tick_timer.h"

#include <timeapi.h>

namespace platform {
namespace {

// A timer that keeps to its due time without the system's timer period
// lowered (Windows 10 1803 on); older releases and wine refuse the flag.
constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

HANDLE MakeTimer() {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
  if (timer == nullptr) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  return timer;
}

}  // namespace

TickTimer::TickTimer(HWND window, UINT message, std::chrono::milliseconds interval)
    : window_(window),
      message_(message),
      interval100ns_(interval.count() > 0 ? interval.count() * 10'000 : 1) {}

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
  if (!Arm()) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TickTimer::Run() {
  const HANDLE handles[] = {stop_, timer_};
  while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    // The timer is one-shot: it is armed again only by Handled(), or here
    // when the tick could not be posted (a full queue), to try once more.
    if (PostMessageW(window_, message_, 0, 0) == 0) Arm();
  }
}

void TickTimer::Handled() {
  if (timer_ != nullptr) Arm();
}

bool TickTimer::Arm() {
  LARGE_INTEGER due{};
  due.QuadPart = -interval100ns_;  // relative, in 100 ns units
  return SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) != 0;
}

}  // namespace platform
