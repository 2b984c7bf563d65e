#pragma once

// The signals that ask a program to end from outside (SIGTERM, SIGINT,
// SIGHUP), brought to the event loop's thread. The handler itself only writes
// the signal's number to a pipe, which the event loop watches; Requested() is
// emitted there, for the first of them only: later ones are taken and
// ignored, so an end that is under way is never cut short. A signal that was
// ignored when the program started (nohup) stays ignored. One object at a
// time; the handlers it replaced are put back when it goes.

#include <QObject>

#include "platform/ending_signals.h"

class QSocketNotifier;

namespace platform {

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 signals:
  void Requested(int signalNumber);

 private:
  void Take();

  EndingSignalPipe pipe_;
  QSocketNotifier* notifier_ = nullptr;
  bool requested_ = false;
};

}  // namespace platform
