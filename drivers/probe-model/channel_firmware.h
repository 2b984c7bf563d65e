#pragma once

// The probe's firmware side of the serial channel: it takes the command frames
// the host writes on the OUT pipe, answers on the IN pipe with reply packets
// (status byte, length, the target's bytes), and runs the UART between the
// probe and the target at the rate the last SetLine frame gives. Both the
// simulated kit and the emulated USB probe run their probes on it.
//
// Not thread safe: its owner guards it and wakes a waiting read at NextDue().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "drivers/probe-model/probe_designs.h"
#include "drivers/probe-model/uart_pacer.h"

namespace probemodel {

// The channel protocol: a lead byte, then the command.
inline constexpr std::uint8_t kLeadByte = 0xAA;
inline constexpr std::uint8_t kStatusQuery = 2;
inline constexpr std::uint8_t kStop = 3;
inline constexpr std::uint8_t kData = 4;
inline constexpr std::uint8_t kSetLine = 5;
inline constexpr std::uint8_t kReplyHeader = 2;       // status byte, length byte
inline constexpr std::uint8_t kHealthyStatus = 0xA3;  // a valid reply, channel level 3

// Characters a second that a UART with this reference clock moves at the
// divisor and line flags of a SetLine frame: the baud rate over a start bit,
// the data bits, the parity bit if any and one stop bit. 0 for divisor 0.
std::uint32_t LineBytesPerSecond(std::uint32_t referenceClockHz, std::uint16_t divisor,
                                 std::uint8_t flags);

class ChannelFirmware {
 public:
  using Clock = UartPacer::Clock;

  struct Line {
    bool set = false;  // a SetLine frame arrived
    std::uint16_t divisor = 0;
    std::uint8_t flags = 0;
  };

  explicit ChannelFirmware(const ProbeDesign& design) : design_(&design) {}

  const ProbeDesign& design() const { return *design_; }
  Line line() const { return line_; }

  // ---- The host's side. ----
  // A packet written on the OUT pipe. What is not a frame is ignored; a Data
  // frame's count never reaches past the packet.
  void HostWrites(const std::uint8_t* packet, std::size_t length, Clock::time_point now);
  // Whether a read on the IN pipe would return a packet by `now`. A read with
  // nothing to return waits (until NextDueToHost(), or until something changes).
  // Like a full-speed probe, the firmware sends the target's bytes in the USB
  // frame (kFrame) after the first of them reached it, packet after packet
  // until none is left, and a full packet without waiting; replies to
  // queries go at once.
  bool HasReplyFor(Clock::time_point now);
  static constexpr Clock::duration kFrame = std::chrono::milliseconds(1);
  // The start of the first USB frame after `time`.
  static Clock::time_point FrameAfter(Clock::time_point time) {
    return Clock::time_point((time.time_since_epoch() / kFrame + 1) * kFrame);
  }
  // Whether the probe holds a reply or target bytes for the host at `now`,
  // ready or waiting for their frame.
  bool HoldsForHost(Clock::time_point now);
  // One IN packet, cut to `length`: a pending reply first, then the target's
  // bytes that reached the probe. A buffer shorter than the packet gets only
  // what fits, and the payload shrinks with it, so no target byte is lost.
  std::size_t HostReads(std::uint8_t* buffer, std::size_t length, Clock::time_point now);
  // Replies to status queries belong to the device's power: a probe unplugged
  // forgets them. Queued replies (QueueReply) stay.
  void PowerLost();

  // ---- The target's side of the UART. ----
  void TargetSends(const std::uint8_t* bytes, std::size_t count, Clock::time_point now);
  // Takes up to `capacity` of the bytes that reached the target by `now`.
  std::size_t TargetReceives(std::uint8_t* buffer, std::size_t capacity, Clock::time_point now);
  // Bytes on their way to the target, not yet taken.
  std::size_t ToTargetBacklog() const { return toTarget_.size(); }
  // The bytes that reached the target by `now`, not yet taken.
  std::size_t ToTargetArrived(Clock::time_point now);

  // The probe keeps the bytes of Data frames for its UART in a buffer of this
  // size. While the payload of a full packet would not fit, it refuses (NAKs)
  // the next packet on the OUT pipe, and the host's write waits: a paste
  // faster than the line piles up in the host, as with a real probe, not in
  // the probe.
  static constexpr std::size_t kToTargetBufferBytes = 1024;
  // Whether the probe takes a packet on the OUT pipe at `now`.
  bool TakesPacket(Clock::time_point now);
  // When the UART will have made room for a packet; Clock::time_point::max()
  // when nothing waits for it (then it takes one) or the UART is unpaced.
  Clock::time_point PacketRoomDue() const;

  // When the next paced byte reaches the host side, the target side, or
  // either; Clock::time_point::max() when none waits.
  Clock::time_point NextDueToHost() const;
  Clock::time_point NextDueToTarget() const { return toTargetLine_.NextDue(); }
  Clock::time_point NextDue() const;

  // ---- The firmware's settings. ----
  // Byte 0 of every reply; its low four bits are the channel level.
  void SetStatusByte(std::uint8_t status) { statusByte_ = status; }
  std::uint8_t statusByte() const { return statusByte_; }
  // Whether a status query is answered at all.
  void SetStatusReplies(bool replies) { statusReplies_ = replies; }
  // A reply the host reads before anything else, as it stands.
  void QueueReply(std::vector<std::uint8_t> reply);
  // The UART's pace. By default it follows the SetLine frames (unpaced before
  // the first); a fixed rate (0: unpaced) overrides them until FollowLine.
  void SetPacing(std::uint32_t bytesPerSecond, Clock::time_point now);
  void FollowLine(Clock::time_point now);
  std::uint32_t bytesPerSecond() const { return fromTargetLine_.rate(); }

 private:
  struct Reply {
    std::vector<std::uint8_t> bytes;
    bool answersQuery;  // made by a status query, as opposed to queued
  };

  void SetRate(std::uint32_t bytesPerSecond, Clock::time_point now);
  // Moves the target's bytes due by `now` on to the IN side.
  void ReleaseToHost(Clock::time_point now);
  // Notes when the IN side, empty before, got its first byte.
  void Held(bool wasEmpty, Clock::time_point arrived);
  bool DataReady(Clock::time_point now) const;
  // The most target bytes one IN packet carries.
  std::size_t ReplyPayload() const { return design_->packetSize - kReplyHeader; }
  // The most target bytes a Data frame carries in one packet.
  std::size_t PacketPayload() const { return design_->packetSize - 3u; }

  const ProbeDesign* design_;
  Line line_;
  std::uint8_t statusByte_ = kHealthyStatus;
  bool statusReplies_ = true;
  bool followLine_ = true;
  std::deque<Reply> replies_;
  // What the UART passed on: the target's bytes ready for IN packets, and the
  // bytes of Data frames ready for the target.
  std::deque<std::uint8_t> fromTarget_;
  std::deque<std::uint8_t> toTarget_;
  UartPacer fromTargetLine_;
  UartPacer toTargetLine_;
  // When the oldest byte of fromTarget_ reached the probe; whether the
  // firmware is sending what it holds (from a frame or a full packet on,
  // until nothing is left).
  Clock::time_point heldSince_ = Clock::time_point::max();
  bool sending_ = false;
};

}  // namespace probemodel
