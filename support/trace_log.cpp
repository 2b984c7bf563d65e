/*
 * Keeps the whole trace in one process-wide TraceState that every call reads and changes.
 * TraceLine picks a path by the buffered flag. TraceBufferLine indents a line, hands it to the
 * sink and stores it in the pending list, while TraceWriteLine indents, stamps and writes it to
 * the file at once. TraceClose later sends the pending lines through TraceWriteLine with buffered
 * still set, then closes the file. A static object writes a last line and closes at process end,
 * and file failures raise platform::IoError.
 */
#include "support/trace_log.h"

#include <cstdlib>

#include "platform/errors.h"
#include "support/clock.h"
#include "support/text.h"

namespace support {
namespace {

TraceState gTrace;

// With neither a file nor a sink, enter, leave and line calls return before touching the depth or
// the text.
bool Active() {
  return gTrace.enabled || gTrace.sink != nullptr;
}

std::string Indented(std::string_view text) {
  // Five spaces per level: depth 2 puts ten spaces before the text.
  std::string line(static_cast<std::size_t>(gTrace.depth) * 5, ' ');
  line += text;
  return CutText(line);
}

// Indents the line and hands a copy to the sink, if there is one.
std::string IndentAndSink(std::string_view text) {
  std::string line = Indented(text);
  if (gTrace.sink != nullptr) {
    // The sink is handed at most kMaxText - 1 characters, 254.
    const std::string copy = line.substr(0, kMaxText - 1);  // c_str() adds the NUL
    gTrace.sink(copy.c_str());
  }
  return line;
}

void OpenFile(const char* mode) {
  gTrace.file = std::fopen(gTrace.fileName.c_str(), mode);
  if (gTrace.file == nullptr) {
    // A failed open leaves the trace disabled before the error is raised, so later calls do
    // nothing with the file.
    gTrace.enabled = false;
    throw platform::IoError("cannot open trace file " + gTrace.fileName);
  }
}

void WriteToFile(std::string line) {
  if (gTrace.scramble) {
    for (char& c : line) {
      const auto plain = static_cast<std::uint8_t>(c);
      c = static_cast<char>(static_cast<std::uint8_t>((plain ^ gTrace.prevByte) + gTrace.addend));
      // prevByte and addend stay in gTrace between lines, so the output can only be unscrambled
      // from the first byte onward, in the order it was written.
      gTrace.prevByte = plain;
      gTrace.addend = static_cast<std::uint8_t>(gTrace.addend + kScrambleStep);
    }
  }
  if (std::fwrite(line.data(), 1, line.size(), gTrace.file) != line.size() ||
      std::fflush(gTrace.file) != 0) {
    throw platform::IoError("cannot write trace file " + gTrace.fileName);
  }
  if (gTrace.reopenEachLine) {
    // Reopening in append mode after each line keeps the file closed between lines.
    const int closed = std::fclose(gTrace.file);
    gTrace.file = nullptr;
    if (closed != 0) {
      throw platform::IoError("cannot close trace file " + gTrace.fileName);
    }
    OpenFile("ab");
  }
}

// At the end of the process: "Done.", then the pending lines go out.
struct Finalization {
  Finalization() = default;
  Finalization(const Finalization&) = delete;
  Finalization& operator=(const Finalization&) = delete;
  ~Finalization() {
    try {
      TraceLine("Done.");
      TraceClose();
    } catch (const platform::IoError&) {
      // Nobody is left to hear of it.
    }
  }
} gFinalization;

}  // namespace

TraceState& Trace() {
  return gTrace;
}

std::uint32_t TraceElapsed() {
  // Unsigned subtraction wraps, so a counter that passed its maximum between stamps still gives
  // the true difference.
  const auto now = static_cast<std::int32_t>(ClockMicroseconds32() - gTrace.lastClock);
  gTrace.lastClock = ClockMicroseconds32();
  // |INT32_MIN| does not fit; it stays as the unsigned value it is.
  return now < 0 ? 0u - static_cast<std::uint32_t>(now) : static_cast<std::uint32_t>(now);
}

void TraceLine(std::string_view text) {
  if (gTrace.buffered) {
    TraceBufferLine(text);
  } else {
    TraceWriteLine(text);
  }
}

void TraceEnter(std::string_view text) {
  if (!Active()) return;
  TraceLine(text);
  ++gTrace.depth;
}

void TraceLeave() {
  if (!Active()) return;
  if (gTrace.depth > 0) {
    --gTrace.depth;
  } else {
    TraceLine(kTraceDepthError);
  }
}

void TraceBufferLine(std::string_view text) {
  if (!Active()) return;
  std::string line = IndentAndSink(text);
  if (!gTrace.enabled) return;
  if (!gTrace.pending) gTrace.pending.emplace();
  if (gTrace.timestamps) {
    // Stored lines are stamped in decimal microseconds, while lines written at once get eight hex
    // digits instead.
    line = CutText("[" + DecText(static_cast<std::int32_t>(TraceElapsed())) + "T]    " + line);
  }
  gTrace.pending->push_back(std::move(line));
}

void TraceWriteLine(std::string_view text) {
  std::string line;
  if (gTrace.buffered) {
    // The flush at close comes here with stored lines, which the sink already saw when they were
    // stored.
    line = Indented(text);  // writing out the pending lines at close
  } else {
    if (!Active()) return;
    line = IndentAndSink(text);
  }
  if (!gTrace.enabled) return;
  if (!gTrace.buffered && gTrace.timestamps) {
    line = "[" + Hex8(TraceElapsed()) + "]    " + line;
  }
  line = CutText(line + "\r\n");
  WriteToFile(std::move(line));
}

void TraceClose() {
  if (!gTrace.enabled) return;
  if (gTrace.buffered && gTrace.pending) {
    for (const std::string& line : *gTrace.pending) {
      TraceWriteLine(line);
    }
    gTrace.pending.reset();
  }
  const int closed = gTrace.file != nullptr ? std::fclose(gTrace.file) : 0;
  gTrace.file = nullptr;
  gTrace.enabled = false;
  if (closed != 0) {
    throw platform::IoError("cannot close trace file " + gTrace.fileName);
  }
}

void TraceOpen(const std::string& fileName, bool append) {
  TraceClose();
  gTrace.fileName = fileName;
  OpenFile(append ? "ab" : "wb");
  gTrace.enabled = true;
}

}  // namespace support
