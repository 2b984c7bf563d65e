/*
 * Builds the probe's command frames, the line-flags byte and the baud divisor, and sends user data
 * in Data frames through WriteFrameWithin, turning the kit status into a SendOutcome. Two flags
 * are shared. One is the atomic open flag, set through ChannelOpen. The other, kept on the
 * window's thread, says the probe went away: a failed send sets it, and ProbeAway clears it once
 * the link holds a handle again, as does ClearProbeAway.
 */
#include "probe/channel_protocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "probe/pipe_transfer.h"
#include "usb/probe_link.h"
#include "usb/probe_profile.h"

namespace probe {
namespace {

constinit std::atomic<bool> gChannelOpen{false};
// The window's thread only.
constinit bool gProbeAway = false;

// The error charged to divisor d - 1 when d is 1 or less, so d - 1 has no rate.
constexpr std::int64_t kNoRate = 1'000'000;
constexpr std::int32_t kLargestDivisor = 0xFFFF;
constexpr double kSlowerRateAdvantage = 0.035;

}  // namespace

void PutCommand(Frame& frame, Command command) {
  frame[0] = kLeadByte;
  frame[1] = static_cast<std::uint8_t>(command);
}

void PutSetLine(Frame& frame, std::int32_t divisor, std::uint8_t lineFlags) {
  PutCommand(frame, Command::SetLine);
  frame[2] = 0;
  frame[3] = static_cast<std::uint8_t>((divisor >> 8) & 0xFF);
  frame[4] = static_cast<std::uint8_t>(divisor & 0xFF);
  frame[5] = lineFlags;
}

std::uint8_t LineFlagsFor(char parity, std::uint16_t dataBits) {
  std::uint8_t flags = 0;
  if (parity == 'E') {
    flags = 2;
  } else if (parity == 'O') {
    flags = 3;
  }
  if (dataBits == 9) {
    flags |= 0x10;
  }
  return flags;
}

bool StatusReplyOk(std::uint8_t byte0) {
  // For example 0xA3 passes, while 0xA2 or 0xB5 fail.
  return (byte0 >> 4) == 0xA && (byte0 & 0x0F) >= 3;
}

std::int32_t BaudDivisorFor(std::int32_t baud, std::int32_t referenceClockHz) {
  if (baud <= 0) {
    return kLargestDivisor;
  }
  // c is the reference clock over 16, at least 1 so nothing divides by zero; d is the largest
  // divisor whose rate is still at or above baud.
  const std::int64_t c = std::max<std::int64_t>(referenceClockHz / 16, 1);
  const std::int64_t d = c / baud;
  auto rateOf = [c](std::int64_t divisor) { return c / divisor; };
  // d of 0 (a rate above c) has no rate of its own; d + 1 then wins.
  const std::int64_t eBelow = d > 1 ? std::llabs(baud - rateOf(d - 1)) : kNoRate;
  const std::int64_t eAt = d >= 1 ? std::llabs(baud - rateOf(d)) : INT64_MAX;
  std::int64_t eAbove = std::llabs(baud - rateOf(d + 1));
  // A slower rate within 3.5% has its error halved: with c of 3,000,000 and baud 9600, d is 312
  // with error 15 and 313 with error 16, halved to 8, so 313 wins.
  if (static_cast<double>(eAbove) / baud < kSlowerRateAdvantage) {
    eAbove /= 2;
  }
  const std::int64_t m = std::min({eBelow, eAt, eAbove});
  std::int64_t divisor = d + 1;
  // Ties go to d, then to d - 1.
  if (m == eAt) {
    divisor = d;
  } else if (m == eBelow) {
    divisor = d - 1;
  }
  // The clamp keeps the divisor within the 16 bits the SetLine frame carries.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(divisor, 1, kLargestDivisor));
}

std::int32_t BaudDivisor(std::int32_t baud) {
  return BaudDivisorFor(baud, usb::CurrentProfile().referenceClockHz.load());
}

std::atomic<bool>& ChannelOpen() {
  return gChannelOpen;
}

bool ProbeAway() {
  // The kit's callback thread records a re-plugged probe's new handle.
  if (gProbeAway && usb::TheProbeLink().context.deviceHandle.load() != 0) {
    gProbeAway = false;
  }
  return gProbeAway;
}

void RestoreProbeLine(std::uint32_t timeoutMs) {
  if (gChannelOpen.load() && LineMissing() && !ChannelFault()) {
    RestoreLine(timeoutMs);
  }
}

void ClearProbeAway() {
  gProbeAway = false;
}

std::int32_t DataPayloadLimit() {
  // With a 64-byte packet this is 64 - 3 - 1 = 60 bytes.
  return std::max(PacketSize() - kDataHeaderBytes - 1, 0);
}

SendOutcome SendProbeData(std::int32_t count, const std::uint8_t* data, std::uint32_t timeoutMs) {
  if (!gChannelOpen.load() || ProbeAway() || ChannelFault()) {
    return SendOutcome::kDropped;
  }
  Frame frame{};
  PutCommand(frame, Command::Data);
  frame[2] = static_cast<std::uint8_t>(count & 0xFF);
  // Never more than the packet holds, whatever the count says.
  const std::int32_t copied =
      std::clamp<std::int32_t>(count, 0, std::max(PacketSize() - kDataHeaderBytes, 0));
  if (copied > 0) {
    std::memcpy(frame.data() + kDataHeaderBytes, data, static_cast<std::size_t>(copied));
  }
  std::uint32_t transferred = 0;
  const KitStatus status = WriteFrameWithin(frame, timeoutMs, transferred);
  // One packet is all or nothing: a time-out that moved bytes moved the frame.
  if (status == KIT_SUCCESS || transferred > 0) {
    return SendOutcome::kSent;
  }
  // A failed write with no device left marks the probe away, so later sends drop without a write
  // until ProbeAway sees a handle again.
  if (usb::TheProbeLink().context.deviceHandle.load() == 0) {
    gProbeAway = true;
    return SendOutcome::kDropped;
  }
  if (ChannelFault()) {
    return SendOutcome::kDropped;
  }
  return status == KIT_TIMEOUT ? SendOutcome::kNotTaken : SendOutcome::kFailed;
}

}  // namespace probe
