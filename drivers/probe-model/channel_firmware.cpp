/*
 * Runs the probe's end of the serial channel. HostWrites parses command frames from the OUT pipe,
 * and HostReads builds IN packets from queued replies or from the target's bytes. TargetSends and
 * TargetReceives are the target's end. Two UartPacers pace the bytes in each direction at one
 * shared rate. Each query first releases the bytes due by `now`, and Held notes when the IN side
 * got its first byte, so that a partial packet waits for the next USB frame.
 */
#include "drivers/probe-model/channel_firmware.h"

#include <algorithm>
#include <utility>

namespace probemodel {

// Example: a 48000000 Hz clock and divisor 26 give 115384 baud. With flags 0 (8 data bits, no
// parity) a character takes 10 bits, so the result is 11538 bytes a second. Flag 0x10 makes 9 data
// bits, and either low bit adds a parity bit.
std::uint32_t LineBytesPerSecond(std::uint32_t referenceClockHz, std::uint16_t divisor,
                                 std::uint8_t flags) {
  // Divisor 0 would divide by zero; 0 is the unpaced rate.
  if (divisor == 0) {
    return 0;
  }
  const std::uint32_t baud = referenceClockHz / 16 / divisor;
  const std::uint32_t dataBits = (flags & 0x10u) != 0 ? 9 : 8;
  const std::uint32_t parityBits = (flags & 0x03u) != 0 ? 1 : 0;
  return baud / (1 + dataBits + parityBits + 1);
}

void ChannelFirmware::HostWrites(const std::uint8_t* packet, std::size_t length,
                                 Clock::time_point now) {
  if (packet == nullptr || length < 2 || packet[0] != kLeadByte) {
    return;
  }
  switch (packet[1]) {
    case kStatusQuery:
      if (statusReplies_) {
        // A full-size packet whose length byte counts only the header; answersQuery lets PowerLost
        // drop it.
        std::vector<std::uint8_t> reply(design_->packetSize, 0);
        reply[0] = statusByte_;
        reply[1] = kReplyHeader;
        replies_.push_back({std::move(reply), true});
      }
      break;
    case kData:
      if (length >= 3) {
        // The count in byte 2 is clamped to the packet. A count of 60 in a 10-byte packet passes 7
        // bytes.
        const std::size_t count = std::min<std::size_t>(packet[2], length - 3);
        toTargetLine_.Enter(packet + 3, static_cast<std::uint32_t>(count), now, toTarget_);
      }
      break;
    case kSetLine:
      if (length >= 6) {
        line_.set = true;
        // Byte 3 holds the divisor's high byte and byte 4 its low byte; byte 2 is not read.
        line_.divisor = static_cast<std::uint16_t>((packet[3] << 8) | packet[4]);
        line_.flags = packet[5];
        // A rate fixed by SetPacing keeps overriding SetLine until FollowLine.
        if (followLine_) {
          SetRate(LineBytesPerSecond(design_->referenceClockHz, line_.divisor, line_.flags), now);
        }
      }
      break;
    default:
      break;  // Stop, and anything unknown: the line keeps running
  }
}

bool ChannelFirmware::HasReplyFor(Clock::time_point now) {
  ReleaseToHost(now);
  return !replies_.empty() || DataReady(now);
}

bool ChannelFirmware::HoldsForHost(Clock::time_point now) {
  ReleaseToHost(now);
  return !replies_.empty() || !fromTarget_.empty();
}

bool ChannelFirmware::DataReady(Clock::time_point now) const {
  // Ready when a send is under way, a full payload waits, or the frame after the oldest byte has
  // begun.
  return !fromTarget_.empty() &&
         (sending_ || fromTarget_.size() >= ReplyPayload() || now >= FrameAfter(heldSince_));
}

ChannelFirmware::Clock::time_point ChannelFirmware::NextDueToHost() const {
  if (!fromTarget_.empty()) {
    // heldSince_ is already past, so a waiter wakes at once.
    if (sending_ || fromTarget_.size() >= ReplyPayload()) return heldSince_;
    return std::min(FrameAfter(heldSince_),
                    fromTargetLine_.DueAfter(ReplyPayload() - fromTarget_.size()));
  }
  // With nothing held, due at the frame after the first paced byte arrives, or when a full payload
  // has arrived, whichever is earlier.
  const Clock::time_point first = fromTargetLine_.NextDue();
  if (first == Clock::time_point::max()) return first;
  return std::min(FrameAfter(first), fromTargetLine_.DueAfter(ReplyPayload()));
}

void ChannelFirmware::ReleaseToHost(Clock::time_point now) {
  const bool wasEmpty = fromTarget_.empty();
  // Read before Release so that heldSince_ is when the oldest byte arrived, not the call's time;
  // the min covers max() when nothing was pending.
  const Clock::time_point first = fromTargetLine_.NextDue();
  fromTargetLine_.Release(now, fromTarget_);
  Held(wasEmpty, std::min(first, now));
}

void ChannelFirmware::Held(bool wasEmpty, Clock::time_point arrived) {
  if (wasEmpty && !fromTarget_.empty()) heldSince_ = arrived;
}

std::size_t ChannelFirmware::HostReads(std::uint8_t* buffer, std::size_t length,
                                       Clock::time_point now) {
  // Queued replies go out whole, ahead of target bytes, cut to `length`.
  if (!replies_.empty()) {
    const std::vector<std::uint8_t> reply = std::move(replies_.front().bytes);
    replies_.pop_front();
    const std::size_t moved = std::min(length, reply.size());
    std::copy_n(reply.begin(), moved, buffer);
    return moved;
  }
  ReleaseToHost(now);
  const std::size_t packet = design_->packetSize;
  // With packetSize 64 and 100 bytes held, a 64-byte read carries 62 of them; a 10-byte read
  // carries 8, and the rest stays held.
  std::size_t payload = std::min(fromTarget_.size(), packet - kReplyHeader);
  payload = std::min(payload, length > kReplyHeader ? length - kReplyHeader : 0);
  std::vector<std::uint8_t> reply(packet, 0);
  reply[0] = statusByte_;
  reply[1] = static_cast<std::uint8_t>(kReplyHeader + payload);
  std::copy_n(fromTarget_.begin(), payload, reply.begin() + kReplyHeader);
  fromTarget_.erase(fromTarget_.begin(),
                    fromTarget_.begin() + static_cast<std::ptrdiff_t>(payload));
  // Bytes left over keep sending_ set, so the next packet goes without waiting for a frame.
  sending_ = !fromTarget_.empty();
  if (!sending_) heldSince_ = Clock::time_point::max();
  const std::size_t moved = std::min(length, packet);
  std::copy_n(reply.begin(), moved, buffer);
  return moved;
}

void ChannelFirmware::PowerLost() {
  std::erase_if(replies_, [](const Reply& reply) { return reply.answersQuery; });
}

void ChannelFirmware::TargetSends(const std::uint8_t* bytes, std::size_t count,
                                  Clock::time_point now) {
  const bool wasEmpty = fromTarget_.empty();
  fromTargetLine_.Enter(bytes, static_cast<std::uint32_t>(count), now, fromTarget_);
  Held(wasEmpty, now);
}

std::size_t ChannelFirmware::TargetReceives(std::uint8_t* buffer, std::size_t capacity,
                                            Clock::time_point now) {
  toTargetLine_.Release(now, toTarget_);
  const std::size_t taken = std::min(capacity, toTarget_.size());
  std::copy_n(toTarget_.begin(), taken, buffer);
  toTarget_.erase(toTarget_.begin(), toTarget_.begin() + static_cast<std::ptrdiff_t>(taken));
  return taken;
}

std::size_t ChannelFirmware::ToTargetArrived(Clock::time_point now) {
  toTargetLine_.Release(now, toTarget_);
  return toTarget_.size();
}

bool ChannelFirmware::TakesPacket(Clock::time_point now) {
  toTargetLine_.Release(now, toTarget_);
  // With packetSize 64 a Data payload is 61, so at most 963 bytes may still wait in the pacer.
  return toTargetLine_.waiting() + PacketPayload() <= kToTargetBufferBytes;
}

ChannelFirmware::Clock::time_point ChannelFirmware::PacketRoomDue() const {
  const std::size_t waiting = toTargetLine_.waiting();
  const std::size_t room = kToTargetBufferBytes - PacketPayload();
  // Room comes once the excess over that limit has passed through the UART.
  return waiting > room ? toTargetLine_.DueAfter(waiting - room) : Clock::time_point::max();
}

ChannelFirmware::Clock::time_point ChannelFirmware::NextDue() const {
  return std::min(NextDueToHost(), NextDueToTarget());
}

void ChannelFirmware::QueueReply(std::vector<std::uint8_t> reply) {
  replies_.push_back({std::move(reply), false});
}

void ChannelFirmware::SetPacing(std::uint32_t bytesPerSecond, Clock::time_point now) {
  followLine_ = false;
  SetRate(bytesPerSecond, now);
}

void ChannelFirmware::FollowLine(Clock::time_point now) {
  followLine_ = true;
  SetRate(line_.set ? LineBytesPerSecond(design_->referenceClockHz, line_.divisor, line_.flags) : 0,
          now);
}

void ChannelFirmware::SetRate(std::uint32_t bytesPerSecond, Clock::time_point now) {
  const bool wasEmpty = fromTarget_.empty();
  const Clock::time_point first = fromTargetLine_.NextDue();
  fromTargetLine_.SetRate(bytesPerSecond, now, fromTarget_);
  // Changing the rate may release held bytes, so the arrival is noted as in ReleaseToHost; both
  // directions take the same rate.
  Held(wasEmpty, std::min(first, now));
  toTargetLine_.SetRate(bytesPerSecond, now, toTarget_);
}

}  // namespace probemodel
