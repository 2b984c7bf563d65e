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

#include "platform/ending_signals.h"

namespace app::console {

class EventLoop::Host {
 public:
  platform::EndingSignalPipe signals;
  int timer = -1;
};

EventLoop::EventLoop() : host_(std::make_unique<Host>()) {
  host_->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (host_->timer < 0) {
    failure_ = std::string("no timer: ") + std::strerror(errno);
    return;
  }
  failure_ = host_->signals.Failure();
}

EventLoop::~EventLoop() {
  if (host_->timer >= 0) close(host_->timer);
}

bool EventLoop::Ready(std::string& reason) const {
  reason = failure_;
  return failure_.empty();
}

EventLoop::End EventLoop::Run(std::chrono::nanoseconds interval,
                              const std::function<bool()>& tick) {
  const int timer = host_->timer;
  platform::EndingSignalPipe& signals = host_->signals;
  // An interval of 0 still has to fire: the smallest relative expiry does.
  const std::int64_t nanoseconds = interval.count() > 0 ? interval.count() : 1;
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  timerfd_settime(timer, 0, &expiry, nullptr);
  for (;;) {
    std::array<pollfd, 2> watched{{{signals.ReadEnd(), POLLIN, 0}, {timer, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;  // the handler has written to the pipe
      return End::kFailed;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      // Later ones are taken with it: an end under way is never cut short.
      if (const int number = signals.Take(); number != 0) {
        signal_ = number;
        return End::kSignal;
      }
    }
    if ((watched[1].revents & POLLIN) != 0) {
      std::uint64_t expiries = 0;
      [[maybe_unused]] const ssize_t got = read(timer, &expiries, sizeof expiries);
      if (!tick()) {
        return End::kTickStopped;
      }
      // The next tick one interval after this one finished, however long it
      // took: a slow tick is never followed by a burst of late ones.
      timerfd_settime(timer, 0, &expiry, nullptr);
    }
  }
}

}  // namespace app::console
