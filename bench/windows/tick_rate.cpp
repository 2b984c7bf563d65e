// The data pump's clock on Windows, measured: how often it ticks and how the
// intervals spread, with each tick handled at once as the window handles it,
// beside a plain 1 ms window timer (SetTimer) for comparison, and the CPU time
// this process spends on each. It reports; nothing asserts on a figure.
//
// tick_rate.exe [milliseconds to run each clock, 5000 by default]

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/win32/tick_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The message the TickTimer posts on each tick. It lies in the range reserved for an application's
// own messages.
constexpr UINT kTick = WM_APP + 1;
constexpr UINT_PTR kWindowTimer = 1;

struct Counter {
  platform::TickTimer* timer = nullptr;
  std::vector<Clock::time_point> ticks;
};

// Finds the current Counter through GWLP_USERDATA and records a time for both kinds of tick.
// Handled is called only for the pump clock's message, as the window does after each tick.
LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* counter = reinterpret_cast<Counter*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Before SetWindowLongPtrA stores a counter, every message goes to the default procedure.
  if (counter != nullptr && (message == kTick || message == WM_TIMER)) {
    counter->ticks.push_back(Clock::now());
    if (message == kTick) counter->timer->Handled();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void RunLoop(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    // Waits at most 5 ms for any input, so the end time is checked even when no message arrives.
    // Then it drains every queued message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    MSG message{};
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) DispatchMessageA(&message);
  }
}

// Sorts a copy and takes the value at floor(fraction × n), clamped to the last index. With 10
// values, 0.5 gives index 5, 0.99 gives 9, and 1.0 gives 10, which is clamped to 9, the maximum.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

// User and kernel time of this process so far, in seconds.
double CpuSeconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  // FILETIME counts 100 ns units, hence the division by 1e7.
  const auto seconds = [](const FILETIME& time) {
    return static_cast<double>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
}

void Report(const char* name, const Counter& counter, std::chrono::milliseconds duration,
            double cpuSeconds) {
  std::vector<double> intervals;
  // n ticks give n-1 intervals, in milliseconds.
  for (std::size_t i = 1; i < counter.ticks.size(); ++i) {
    intervals.push_back(
        std::chrono::duration<double, std::milli>(counter.ticks[i] - counter.ticks[i - 1]).count());
  }
  const double seconds = std::chrono::duration<double>(duration).count();
  // Rates use the requested duration, not the measured one. Example: 0.05 s of CPU over 5 s prints
  // 1.00 % of a core.
  std::printf("%s: %.0f ticks/s; interval ms p50 %.3f, p99 %.3f, max %.3f; CPU %.2f %% of a core\n",
              name, static_cast<double>(counter.ticks.size()) / seconds, Percentile(intervals, 0.5),
              Percentile(intervals, 0.99), Percentile(intervals, 1.0), 100 * cpuSeconds / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds duration(argc > 1 ? std::atoi(argv[1]) : 5000);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = &Procedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "LanternwayTickRate";
  RegisterClassA(&windowClass);
  // HWND_MESSAGE makes a message-only window: it is never shown but still receives posted messages
  // and timers.
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "tick_rate: no window\n");
    return 2;
  }

  Counter pump;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&pump));
  // The CPU baseline is taken before the clock starts, so starting it is counted too.
  double cpu = CpuSeconds();
  {
    // The scope destroys the timer before Report, so its ticks stop before the window timer's run.
    platform::TickTimer timer(window, kTick);
    pump.timer = &timer;
    if (!timer.Start()) {
      std::fprintf(stderr, "tick_rate: the clock did not start\n");
      return 2;
    }
    RunLoop(duration);
  }
  Report("pump clock (1 ms waitable timer)", pump, duration, CpuSeconds() - cpu);

  Counter plain;
  // Swapping the counter behind the window procedure sends the next ticks to the plain count.
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&plain));
  cpu = CpuSeconds();
  SetTimer(window, kWindowTimer, 1, nullptr);
  RunLoop(duration);
  // Killed right after the run, so ticks stop before the CPU time is read.
  KillTimer(window, kWindowTimer);
  Report("window timer (SetTimer, 1 ms)", plain, duration, CpuSeconds() - cpu);

  DestroyWindow(window);
  return 0;
}
