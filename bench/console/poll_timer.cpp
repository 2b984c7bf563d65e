// A bare poll loop: one 1 ms timerfd, one-shot, armed again one interval
// after each tick has been handled, as lanternway-bridge's loop arms its own,
// and nothing else. The bridge's idle load is set beside this one's.
//
// bench_poll_timer <milliseconds to run> [file for "<ticks> <seconds>"]
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const auto run = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 5000);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) {
    std::perror("timerfd_create");
    return 1;
  }
  itimerspec expiry{};
  expiry.it_value.tv_nsec = 1'000'000;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t ticks = 0;
  timerfd_settime(timer, 0, &expiry, nullptr);
  while (std::chrono::steady_clock::now() - start < run) {
    pollfd watched{timer, POLLIN, 0};
    if (poll(&watched, 1, -1) < 0) continue;
    std::uint64_t expiries = 0;
    if (read(timer, &expiries, sizeof expiries) == sizeof expiries) {
      ++ticks;
      timerfd_settime(timer, 0, &expiry, nullptr);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (argc > 2) {
    std::ofstream(argv[2]) << ticks << ' ' << seconds << '\n';
  }
  close(timer);
  return 0;
}
