#pragma once

// A short-interval timer for the window's thread that fires on time.
//
// A QTimer of 1 ms re-armed after every tick does not: whenever the event loop
// wakes for something else between two ticks (a byte arriving on a port), Qt
// rounds the rest of the wait up to a whole millisecond, so the next tick
// comes about 1 ms after that wake instead of when it is due. On Linux this
// timer is a one-shot timerfd watched by a QSocketNotifier, armed with the
// full nanosecond interval; elsewhere it falls back to a single-shot precise
// QTimer. It fires once per start(): each start() arms it one interval from
// now, stop() disarms it, and a timer stopped after it expired but before its
// notification ran does not fire.

#include <QObject>
#include <chrono>

class QSocketNotifier;
class QTimer;

namespace platform {

class TickTimer final : public QObject {
  Q_OBJECT

 public:
  // The kernel timer where the host has one; kQtTimer forces the fallback.
  enum class Kind { kBest, kQtTimer };
  explicit TickTimer(QObject* parent = nullptr, Kind kind = Kind::kBest);
  ~TickTimer() override;
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  void setInterval(int milliseconds);
  int interval() const { return intervalMs_; }
  bool isActive() const { return armed_; }
  // True when the timerfd is in use, false with the QTimer fallback.
  bool isKernelTimer() const { return fd_ >= 0; }

 public slots:
  void start();
  void stop();

 signals:
  void timeout();

 private:
  void Expired();
  // Reads a pending expiry off the descriptor.
  void Clear();

  int intervalMs_ = 0;
  bool armed_ = false;
  int fd_ = -1;
  std::chrono::steady_clock::time_point due_{};
  QSocketNotifier* notifier_ = nullptr;
  QTimer* fallback_ = nullptr;
};

}  // namespace platform
