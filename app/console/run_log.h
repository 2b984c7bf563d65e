#pragma once

// --log FILE: both directions of a run, a line per chunk the data pump moves,
// appended to a file and flushed line by line, so that a crash loses at most
// the chunk under way. A line:
//
//     12.345 ms  target>PC  Lanternway demo target: line 1\x0d\x0a
//     13.002 ms  PC>target  typed\x0a
//
// the milliseconds since the run opened (three decimals, right-aligned in 10
// columns), the direction (target>PC: what the target sent, as the PC port
// took it; PC>target: what a program on the PC port sent, as read from it),
// then the bytes: printable ASCII as it is, a backslash doubled, every other
// byte as \xHH with two lower-case hex digits. So `grep 'target>PC'` gives one
// direction, and a line never holds a raw control byte.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "app/data_pump.h"

namespace app::console {

// One line of the log, its newline included.
std::string RunLogLine(std::int64_t microseconds, Direction direction,
                       std::span<const std::uint8_t> bytes);

class RunLog final : public PumpTap {
 public:
  // The log appending to `path`; null, with the reason in `error`, when the
  // file cannot be opened for appending.
  static std::unique_ptr<RunLog> Open(const std::string& path, std::string& error);

  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The run opened now: the times count from here.
  void RunOpened();
  void Seen(Direction direction, std::span<const std::uint8_t> bytes) override;

 private:
  explicit RunLog(std::FILE* file);

  std::FILE* file_;
  std::int64_t start_;
};

}  // namespace app::console
