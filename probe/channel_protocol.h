#pragma once

// The command frames of the probe's UART, the line-flags byte, the status
// check and the baud divisor; and SendProbeData, which carries user data to
// the target.

#include <array>
#include <atomic>
#include <cstdint>

#include "probe/pipe_transfer.h"

namespace probe {

inline constexpr std::uint8_t kLeadByte = 0xAA;

enum class Command : std::uint8_t { StatusQuery = 2, Stop = 3, Data = 4, SetLine = 5 };

// Bytes 0 and 1 of a frame; the rest of the buffer stays as it is.
void PutCommand(Frame& frame, Command command);
// A SetLine frame in bytes 0 to 5: 0xAA 5 0 divisor-high divisor-low flags.
void PutSetLine(Frame& frame, std::int32_t divisor, std::uint8_t lineFlags);

// 2 for 'E', 3 for 'O', 0 for any other character; plus 0x10 for 9 data bits.
std::uint8_t LineFlagsFor(char parity, std::uint16_t dataBits);
// Byte 0 of a status reply: high nibble 0xA and a channel level of 3 or more.
bool StatusReplyOk(std::uint8_t byte0);

// The divisor of a rate for a UART reference clock. Rates are 1200 to 115200
// in practice; any other rate still gives a divisor the frame can carry (1 to
// 65535): above the clock's reach the fastest, zero or below the slowest.
std::int32_t BaudDivisorFor(std::int32_t baud, std::int32_t referenceClockHz);
// For the current profile's clock.
std::int32_t BaudDivisor(std::int32_t baud);

// True while the probe channel is open; written by the open and close.
std::atomic<bool>& ChannelOpen();

// What became of a Data frame.
enum class SendOutcome : std::uint8_t {
  kSent,      // the probe took it
  kNotTaken,  // the probe did not take it within the time given (it is busy): send it again
  kFailed,    // the write failed until the time given ran out
  kDropped,   // lost: the channel is closed, the probe went away or its pipe is broken
};

// A Data frame's lead byte, command and count come before its payload.
inline constexpr std::int32_t kDataHeaderBytes = 3;
// The most bytes one Data frame carries: the packet size less the header, and
// less one more byte, which the frame would hold but is never given.
std::int32_t DataPayloadLimit();

// Sends the first `count` bytes of the 64-byte block to the target in one Data
// frame; nothing while the channel is closed. The caller keeps count between 0
// and DataPayloadLimit(). The write waits for the probe, its retries
// included, about `timeoutMs` (at least 1 ms) at most, plus a re-open of a
// probe that went away. Once a frame could not be written because the probe
// went away (no device left after the write's retries and re-open), data is
// dropped at once, without a write, until a probe is attached again: each
// frame would otherwise hold the window for the whole write deadline.
SendOutcome SendProbeData(std::int32_t count, const std::uint8_t* data,
                          std::uint32_t timeoutMs = kWriteTimeoutMs);

// While the channel is open: when the link holds a probe that came back (and
// so runs at its power-on settings) that the run's line has not gone to, sends
// it the run's SetLine frame, waiting about `timeoutMs` at most. Nothing else:
// the open starts the channel with that frame alone once the probe passed its
// check. For the window's thread, at each pump tick; a Data frame never goes
// ahead of it (see probe::KeepLine).
void RestoreProbeLine(std::uint32_t timeoutMs);

// True while data is being dropped because the probe went away. For the
// window's thread, like every frame write.
bool ProbeAway();
// Forgets that the probe went away; the open and close of the channel start
// afresh.
void ClearProbeAway();

}  // namespace probe
