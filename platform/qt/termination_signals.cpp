#include "platform/qt/termination_signals.h"

#include <QSocketNotifier>

namespace platform {

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (pipe_.ReadEnd() < 0) {
    return;  // the signals keep their default: they end the program at once
  }
  notifier_ = new QSocketNotifier(pipe_.ReadEnd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Take);
}

TerminationSignals::~TerminationSignals() {
  delete notifier_;
}

void TerminationSignals::Take() {
  const int first = pipe_.Take();
  if (first != 0 && !requested_) {
    requested_ = true;
    emit Requested(first);
  }
}

}  // namespace platform
