// How long the program's window takes to answer, timed from another program
// on the same desktop: it sends the window WM_NULL, which the window's thread
// takes whenever it looks for messages, ahead of posted messages and input,
// and waits for the answer; 1 ms after each answer it asks again. The longest
// wait is the longest the window's thread was held away from its messages.
// It reports; nothing asserts on a figure.
//
// window_answers.exe TITLE MILLISECONDS
// Prints one line: "answers N; wait ms p50 A, p99 B, max C".

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_answers TITLE MILLISECONDS\n");
    return 2;
  }
  HWND window = FindWindowA(nullptr, argv[1]);
  if (window == nullptr) {
    std::fprintf(stderr, "window_answers: no window titled \"%s\"\n", argv[1]);
    return 2;
  }
  const std::chrono::milliseconds duration(std::atoi(argv[2]));
  // Sleep(1) waits one timer period: 1 ms, not the default 15.6.
  timeBeginPeriod(1);
  std::vector<double> waits;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    DWORD_PTR result = 0;
    if (SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &result) == 0) {
      std::fprintf(stderr, "window_answers: no answer within 30 s\n");
      return 1;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    Sleep(1);
  }
  timeEndPeriod(1);
  std::printf("answers %zu; wait ms p50 %.3f, p99 %.3f, max %.3f\n", waits.size(),
              Percentile(waits, 0.5), Percentile(waits, 0.99), Percentile(waits, 1.0));
  return 0;
}
