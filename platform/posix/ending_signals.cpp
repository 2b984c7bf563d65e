#include "platform/ending_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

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

EndingSignalPipe::EndingSignalPipe() {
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

EndingSignalPipe::~EndingSignalPipe() {
  if (pipeEnds[0] < 0) {
    return;
  }
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (taken[i]) sigaction(kEndingSignals[i], &replaced[i], nullptr);
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  pipeEnds[0] = pipeEnds[1] = -1;
}

int EndingSignalPipe::ReadEnd() const {
  return pipeEnds[0];
}

int EndingSignalPipe::Take() {
  unsigned char numbers[16];
  int first = 0;
  for (ssize_t count = 0; (count = read(pipeEnds[0], numbers, sizeof numbers)) > 0;) {
    if (first == 0) first = numbers[0];
  }
  return first;
}

}  // namespace platform
