/*
 * Turns each chunk the pump reports into one time-stamped, escaped text line and appends it to a
 * file opened for appending. RunOpened moves the zero point, and each Seen call measures the time
 * from it, formats the line with RunLogLine, then writes and flushes it.
 */
#include "app/console/run_log.h"

#include <cerrno>
#include <cstring>

#include "support/clock.h"

namespace app::console {

std::string RunLogLine(std::int64_t microseconds, Direction direction,
                       std::span<const std::uint8_t> bytes) {
  // Six columns of whole milliseconds plus three decimals: 12345 µs gives "    12.345 ms", then
  // the direction and two spaces.
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%6lld.%03lld ms  %s  ",
                static_cast<long long>(microseconds / 1000),
                static_cast<long long>(microseconds % 1000),
                direction == Direction::kTargetToPc ? "target>PC" : "PC>target");
  std::string line(stamp);
  // Four characters per byte is the worst case (\xHH), plus the newline, so the appends below
  // never grow the buffer again.
  line.reserve(line.size() + bytes.size() * 4 + 1);
  constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    if (byte == '\\') {
      line += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      line += static_cast<char>(byte);
    } else {
      line += "\\x";
      // High nibble first, then low: byte 0x0d becomes \x0d.
      line += kDigits[byte >> 4];
      line += kDigits[byte & 0x0F];
    }
  }
  line += '\n';
  return line;
}

std::unique_ptr<RunLog> RunLog::Open(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<RunLog>(new RunLog(file));
}

// Times count from construction until RunOpened moves start_.
RunLog::RunLog(std::FILE* file) : file_(file), start_(support::ClockMicroseconds()) {}

RunLog::~RunLog() {
  std::fclose(file_);
}

void RunLog::RunOpened() {
  start_ = support::ClockMicroseconds();
}

void RunLog::Seen(Direction direction, std::span<const std::uint8_t> bytes) {
  const std::int64_t elapsed = support::ClockElapsed(start_, support::ClockMicroseconds());
  const std::string line = RunLogLine(elapsed, direction, bytes);
  // A line a write, flushed at once: a log cut short by a crash ends with
  // whole lines, and at worst without the chunk under way.
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace app::console
