#include "platform/qt/tick_timer.h"

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdint>

#if defined(__linux__)
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace platform {

TickTimer::TickTimer(QObject* parent, [[maybe_unused]] Kind kind) : QObject(parent) {
#if defined(__linux__)
  if (kind == Kind::kBest) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  }
  if (fd_ >= 0) {
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TickTimer::Expired);
    return;
  }
#endif
  fallback_ = new QTimer(this);
  fallback_->setSingleShot(true);
  fallback_->setTimerType(Qt::PreciseTimer);
  connect(fallback_, &QTimer::timeout, this, &TickTimer::Expired);
}

TickTimer::~TickTimer() {
#if defined(__linux__)
  if (fd_ >= 0) {
    delete notifier_;  // before the descriptor it watches goes
    close(fd_);
  }
#endif
}

void TickTimer::setInterval(int milliseconds) {
  intervalMs_ = milliseconds < 0 ? 0 : milliseconds;
  if (fallback_ != nullptr) {
    fallback_->setInterval(intervalMs_);
  }
}

void TickTimer::start() {
  armed_ = true;
  if (fallback_ != nullptr) {
    fallback_->start();
    return;
  }
#if defined(__linux__)
  // An interval of 0 still has to fire: the smallest relative expiry does.
  const std::int64_t nanoseconds = intervalMs_ > 0 ? std::int64_t{intervalMs_} * 1'000'000 : 1;
  due_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  // Setting the timer also clears an expiry not yet read, so the descriptor
  // is quiet again until the new one.
  timerfd_settime(fd_, 0, &expiry, nullptr);
#endif
}

void TickTimer::stop() {
  if (!armed_) {
    return;
  }
  armed_ = false;
  if (fallback_ != nullptr) {
    fallback_->stop();
    return;
  }
#if defined(__linux__)
  const itimerspec disarmed{};
  timerfd_settime(fd_, 0, &disarmed, nullptr);
#endif
}

void TickTimer::Expired() {
  if (fallback_ != nullptr) {
    if (armed_) {
      armed_ = false;
      emit timeout();
    }
    return;
  }
#if defined(__linux__)
  // A notification that a start() or stop() overtook in the same turn of the
  // event loop is stale: the timer is not due, or not armed.
  if (!armed_ || std::chrono::steady_clock::now() < due_) {
    Clear();
    return;
  }
  armed_ = false;
  emit timeout();
  // A handler that started the timer again has cleared the expiry with it;
  // otherwise it is read here, or the descriptor would stay readable.
  if (!armed_) {
    Clear();
  }
#endif
}

void TickTimer::Clear() {
#if defined(__linux__)
  std::uint64_t expiries = 0;
  [[maybe_unused]] const ssize_t got = read(fd_, &expiries, sizeof expiries);
#endif
}

}  // namespace platform
