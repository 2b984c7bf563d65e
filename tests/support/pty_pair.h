#pragma once

// A pty pair standing in for a PC serial port: the program opens the slave
// (through a COMn link), the test plays the terminal on the master. For the
// suites that run a Qt event loop.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/qt_events.h"

namespace lanternway_test {

class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    slavePath_ = name;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }

  // Writes every byte; while the terminal's queue is full the event loop runs,
  // so that the program can read.
  void Write(const std::uint8_t* bytes, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = write(master_, bytes + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      RunEventsOnce();
    }
  }
  void Write(const std::vector<std::uint8_t>& bytes) const { Write(bytes.data(), bytes.size()); }
  void Write(std::string_view bytes) const {
    Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // Whatever the terminal has received so far.
  std::vector<std::uint8_t> Read() const {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  std::string ReadText() const {
    const std::vector<std::uint8_t> bytes = Read();
    return {bytes.begin(), bytes.end()};
  }

  // The terminal goes away: the slave sees a hang-up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

}  // namespace lanternway_test
