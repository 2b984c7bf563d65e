#include "platform/qt/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace platform {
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

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
    return;  // the signals keep their default: they end the program at once
  }
  notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Take);
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  // A call the signal interrupts carries on, so the code that made it never
  // sees the signal at all.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    // A signal the program was started with ignored stays ignored: nohup, or
    // a shell's background job, asked for that.
    taken[i] = sigaction(kEndingSignals[i], nullptr, &replaced[i]) == 0 &&
               replaced[i].sa_handler != SIG_IGN &&
               sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

TerminationSignals::~TerminationSignals() {
  if (notifier_ == nullptr) return;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (taken[i]) sigaction(kEndingSignals[i], &replaced[i], nullptr);
  }
  delete notifier_;
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::Take() {
  unsigned char numbers[16];
  ssize_t count = 0;
  int first = 0;
  while ((count = read(pipeEnds[0], numbers, sizeof numbers)) > 0) {
    if (first == 0) first = numbers[0];
  }
  if (first != 0 && !requested_) {
    requested_ = true;
    emit Requested(first);
  }
}

}  // namespace platform
