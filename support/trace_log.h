#pragma once

// The diagnostic trace. Lines are indented by the routine depth, passed to an
// optional sink, optionally stamped with the elapsed time, and written to a
// text file, at once or collected and written when the trace closes. File
// output can be scrambled. In this program the trace is off: nothing opens the
// file and no sink is installed, so every call returns without effect.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using TraceSink = void (*)(const char* line);

// The scrambler: out = ((plain XOR prevByte) + addend) mod 256, then prevByte =
// plain and addend += kScrambleStep, carried from line to line.
inline constexpr std::uint8_t kScrambleSeed = 0x5A;
inline constexpr std::uint8_t kScrambleStart = 0x3C;
inline constexpr std::uint8_t kScrambleStep = 0x17;

inline constexpr const char* kTraceDepthError = "DEBUGZNT : error in keeping routine depth";

struct TraceState {
  bool enabled = false;
  bool buffered = true;
  bool scramble = true;
  bool timestamps = false;
  bool reopenEachLine = false;
  TraceSink sink = nullptr;
  std::uint16_t depth = 0;
  std::optional<std::vector<std::string>> pending;
  std::FILE* file = nullptr;
  std::string fileName;
  std::uint8_t prevByte = kScrambleSeed;
  std::uint8_t addend = kScrambleStart;
  std::uint32_t lastClock = 0;
};

// The process's trace state. Only the window's thread traces.
TraceState& Trace();

void TraceLine(std::string_view text);
void TraceEnter(std::string_view text);
void TraceLeave();
void TraceClose();

// Opens `fileName` for the trace (created anew, or appended to) and enables it.
// Raises platform::IoError when the file cannot be opened. Nothing in the
// program calls it; it is there for diagnosis.
void TraceOpen(const std::string& fileName, bool append);

void TraceBufferLine(std::string_view text);
void TraceWriteLine(std::string_view text);
// Microseconds since the previous time stamp.
std::uint32_t TraceElapsed();

}  // namespace support
