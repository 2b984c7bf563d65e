#include "app/console/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace app::console {
namespace {

constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends; the writing end is all the handler touches.
int pipeEnds[2] = {-1, -1};
std::array<struct sigaction, kEndingSignals.size()> replaced{};
std::array<bool, kEndingSignals.size()> taken{};

extern "C" void OnEndingSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  // A full pipe already holds a request; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t written = write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

EventLoop::EventLoop() {
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) {
    failure_ = std::string("no timer: ") + std::strerror(errno);
    return;
  }
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    failure_ = std::string("no signal pipe: ") + std::strerror(errno);
    pipeEnds[0] = pipeEnds[1] = -1;
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  // A call the signal interrupts carries on (a close's pause among them), so
  // the code that made it never sees the signal at all.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    taken[i] = sigaction(kEndingSignals[i], nullptr, &replaced[i]) == 0 &&
               replaced[i].sa_handler != SIG_IGN &&
               sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

EventLoop::~EventLoop() {
  if (pipeEnds[0] >= 0) {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (taken[i]) sigaction(kEndingSignals[i], &replaced[i], nullptr);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
  }
  if (timer_ >= 0) close(timer_);
}

bool EventLoop::Ready(std::string& reason) const {
  reason = failure_;
  return failure_.empty();
}

EventLoop::End EventLoop::Run(std::chrono::nanoseconds interval,
                              const std::function<bool()>& tick) {
  // An interval of 0 still has to fire: the smallest relative expiry does.
  const std::int64_t nanoseconds = interval.count() > 0 ? interval.count() : 1;
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  timerfd_settime(timer_, 0, &expiry, nullptr);
  for (;;) {
    std::array<pollfd, 2> watched{{{pipeEnds[0], POLLIN, 0}, {timer_, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;  // the handler has written to the pipe
      return End::kFailed;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      unsigned char number = 0;
      if (read(pipeEnds[0], &number, 1) == 1) {
        signal_ = number;
        return End::kSignal;
      }
    }
    if ((watched[1].revents & POLLIN) != 0) {
      std::uint64_t expiries = 0;
      [[maybe_unused]] const ssize_t got = read(timer_, &expiries, sizeof expiries);
      if (!tick()) {
        return End::kTickStopped;
      }
      // The next tick one interval after this one finished, however long it
      // took: a slow tick is never followed by a burst of late ones.
      timerfd_settime(timer_, 0, &expiry, nullptr);
    }
  }
}

}  // namespace app::console
