#pragma once

// The signals that ask a program to end from outside (SIGTERM, SIGINT,
// SIGHUP), brought to its event loop: while an EndingSignalPipe lives, their
// handler only writes the signal's number to a pipe whose reading end the
// loop watches. A signal the program was started with ignored (nohup, a
// shell's background job) stays ignored. One object at a time; the handlers
// it replaced are put back when it goes. POSIX hosts only.

#include <string>

namespace platform {

class EndingSignalPipe {
 public:
  EndingSignalPipe();
  ~EndingSignalPipe();
  EndingSignalPipe(const EndingSignalPipe&) = delete;
  EndingSignalPipe& operator=(const EndingSignalPipe&) = delete;

  // The end to watch for reading; -1, with Failure() saying why, when no pipe
  // could be made (the signals then keep their default: they end the program
  // at once).
  int ReadEnd() const;
  const std::string& Failure() const { return failure_; }

  // Empties the pipe; the number of the first signal it held, 0 for none.
  int Take();

 private:
  std::string failure_;
};

}  // namespace platform
