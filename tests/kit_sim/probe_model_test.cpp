// The probe model on its own, on a clock the test sets: the UART's rate for
// the program's line settings, reply packets cut to the host's buffer, Data
// frames that claim more than the packet holds, and the probe's buffer for
// the UART.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "drivers/probe-model/channel_firmware.h"
#include "drivers/probe-model/probe_designs.h"
#include "probe/channel_protocol.h"

namespace {

using probemodel::ChannelFirmware;
using probemodel::LineBytesPerSecond;
using probemodel::ProbeDesignNamed;
using Bytes = std::vector<std::uint8_t>;
using Clock = ChannelFirmware::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::now();

// A Data frame carrying `payload`, padded to the design's packet.
Bytes DataFrame(const probemodel::ProbeDesign& design, const Bytes& payload) {
  Bytes frame(design.packetSize, 0);
  frame[0] = probemodel::kLeadByte;
  frame[1] = probemodel::kData;
  frame[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 3);
  return frame;
}

Bytes Sequence(std::size_t count, std::uint8_t first = 1) {
  Bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// ---- The UART's rate. ----

TEST(LineBytesPerSecond, FollowsTheProgramsDivisorForEveryRateFrameAndClock) {
  const struct {
    char parity;
    std::uint16_t dataBits;
    std::uint32_t frameBits;  // start, data, parity, stop
  } frames[] = {{'N', 8, 10}, {'E', 8, 11}, {'O', 8, 11}, {'N', 9, 11}, {'E', 9, 12}};
  for (const char* name : {"maker", "kestra"}) {
    const std::uint32_t clock = ProbeDesignNamed(name)->referenceClockHz;
    for (const std::int32_t baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
      for (const auto& frame : frames) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(baud) + " " + frame.parity +
                     std::to_string(frame.dataBits));
        const auto divisor = static_cast<std::uint16_t>(probe::BaudDivisorFor(baud, clock));
        const std::uint32_t rate =
            LineBytesPerSecond(clock, divisor, probe::LineFlagsFor(frame.parity, frame.dataBits));
        // The divisor misses the rate by less than 2 %; the frame's bits
        // divide what it gives.
        const double nominal = static_cast<double>(baud) / frame.frameBits;
        EXPECT_NEAR(rate, nominal, nominal * 0.02 + 1);
      }
    }
  }
  // The figures the demo shows, and no line at divisor 0.
  EXPECT_EQ(LineBytesPerSecond(30'000'000, 16, 0), 11718u) << "115200 8N1 on the maker's clock";
  EXPECT_EQ(LineBytesPerSecond(30'000'000, 1562, 0), 120u) << "1200 8N1 on the maker's clock";
  EXPECT_EQ(LineBytesPerSecond(24'000'000, 13, 0), 11538u) << "115200 8N1 on the open clock";
  EXPECT_EQ(LineBytesPerSecond(30'000'000, 0, 0), 0u);
}

// ---- Frames and packets. ----

TEST(ChannelFirmware, AReplyCutToAShortBufferLosesNoTargetByte) {
  const probemodel::ProbeDesign& design = *ProbeDesignNamed("kestra");  // 32-byte packets
  ChannelFirmware firmware(design);
  const Bytes sent = Sequence(40);
  firmware.TargetSends(sent.data(), sent.size(), kStart);

  Bytes received;
  for (const std::size_t buffer : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                   std::size_t{64}, std::size_t{32}}) {
    SCOPED_TRACE(buffer);
    ASSERT_TRUE(firmware.HasReplyFor(kStart));
    Bytes packet(buffer + 8, 0xEE);
    const std::size_t moved = firmware.HostReads(packet.data(), buffer, kStart);
    ASSERT_EQ(moved, std::min<std::size_t>(buffer, design.packetSize));
    EXPECT_EQ(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(moved), packet.end()),
              Bytes(buffer + 8 - moved, 0xEE))
        << "written past what it moved";
    if (moved < 2) continue;
    EXPECT_EQ(packet[0], probemodel::kHealthyStatus);
    const std::size_t length = packet[1];
    ASSERT_GE(length, 2u);
    ASSERT_LE(length, moved) << "the length byte claims bytes the buffer did not get";
    received.insert(received.end(), packet.begin() + 2,
                    packet.begin() + static_cast<std::ptrdiff_t>(length));
  }
  EXPECT_EQ(received, sent);
  EXPECT_FALSE(firmware.HasReplyFor(kStart));
}

TEST(ChannelFirmware, ADataCountPastThePacketCarriesOnlyWhatThePacketHolds) {
  const probemodel::ProbeDesign& design = *ProbeDesignNamed("maker");
  const struct {
    const char* what;
    Bytes frame;
    Bytes atTarget;
  } cases[] = {
      {"count as carried", {0xAA, 4, 3, 'a', 'b', 'c', 'd'}, {'a', 'b', 'c'}},
      {"count past a short write", {0xAA, 4, 9, 'a', 'b'}, {'a', 'b'}},
      {"count past the packet", DataFrame(design, Bytes(61, 'x')), Bytes(61, 'x')},
      {"count 255 in a full packet",
       [&] {
         Bytes frame = DataFrame(design, Sequence(61));
         frame[2] = 255;
         return frame;
       }(),
       Sequence(61)},
      {"no count at all", {0xAA, 4}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ChannelFirmware firmware(design);
    firmware.HostWrites(row.frame.data(), row.frame.size(), kStart);
    Bytes atTarget(256, 0);
    atTarget.resize(firmware.TargetReceives(atTarget.data(), atTarget.size(), kStart));
    EXPECT_EQ(atTarget, row.atTarget);
  }
}

// The target's bytes go to the host in the USB frame after the first of them
// reached the probe, all that is held then, packet after packet; a full
// packet goes without waiting. At 115200 baud that is one IN packet a frame,
// not one a byte.
TEST(ChannelFirmware, TargetBytesGoInTheNextUsbFrameOrAsSoonAsAPacketIsFull) {
  const probemodel::ProbeDesign& design = *ProbeDesignNamed("maker");  // 64-byte packets
  const std::size_t full = design.packetSize - probemodel::kReplyHeader;
  // An instant just past the start of a frame, so that the next is near 1 ms on.
  const Clock::time_point frame =
      Clock::time_point((kStart.time_since_epoch() / ChannelFirmware::kFrame + 1) *
                        ChannelFirmware::kFrame) +
      std::chrono::microseconds(10);
  const Clock::time_point nextFrame =
      frame - std::chrono::microseconds(10) + ChannelFirmware::kFrame;
  const auto read = [&](ChannelFirmware& firmware, Clock::time_point now) {
    Bytes packet(design.packetSize, 0);
    firmware.HostReads(packet.data(), packet.size(), now);
    return Bytes(packet.begin() + 2, packet.begin() + packet[1]);
  };

  {
    SCOPED_TRACE("a few bytes wait for the frame");
    ChannelFirmware firmware(design);
    firmware.TargetSends(Sequence(5).data(), 5, frame);
    EXPECT_FALSE(firmware.HasReplyFor(frame + std::chrono::microseconds(900)));
    EXPECT_EQ(firmware.NextDueToHost(), nextFrame);
    ASSERT_TRUE(firmware.HasReplyFor(nextFrame));
    EXPECT_EQ(read(firmware, nextFrame), Sequence(5));
    EXPECT_FALSE(firmware.HasReplyFor(nextFrame));
    EXPECT_EQ(firmware.NextDueToHost(), Clock::time_point::max());
  }
  {
    SCOPED_TRACE("a full packet goes at once, and what is held after it");
    ChannelFirmware firmware(design);
    firmware.TargetSends(Sequence(full + 3).data(), full + 3, frame);
    ASSERT_TRUE(firmware.HasReplyFor(frame));
    EXPECT_EQ(read(firmware, frame), Sequence(full));
    ASSERT_TRUE(firmware.HasReplyFor(frame));
    EXPECT_EQ(read(firmware, frame), Sequence(3, static_cast<std::uint8_t>(full + 1)));
    EXPECT_FALSE(firmware.HasReplyFor(frame));
  }
  {
    SCOPED_TRACE("a paced line: a frame's bytes in one packet");
    ChannelFirmware firmware(design);
    firmware.SetPacing(11'520, frame);  // 115200 baud
    firmware.TargetSends(Sequence(40).data(), 40, frame);
    // The first byte is due 87 us on; it waits for the next frame, by which
    // eleven have reached the probe.
    EXPECT_EQ(firmware.NextDueToHost(), nextFrame);
    ASSERT_FALSE(firmware.HasReplyFor(nextFrame - std::chrono::microseconds(1)));
    ASSERT_TRUE(firmware.HasReplyFor(nextFrame));
    EXPECT_EQ(read(firmware, nextFrame).size(), 11u);
    EXPECT_EQ(firmware.NextDueToHost(), nextFrame + ChannelFirmware::kFrame);
  }
  {
    SCOPED_TRACE("a reply to a query goes at once");
    ChannelFirmware firmware(design);
    firmware.TargetSends(Sequence(5).data(), 5, frame);
    const Bytes query = {probemodel::kLeadByte, probemodel::kStatusQuery};
    firmware.HostWrites(query.data(), query.size(), frame);
    ASSERT_TRUE(firmware.HasReplyFor(frame));
    EXPECT_EQ(read(firmware, frame), Bytes{});
    EXPECT_FALSE(firmware.HasReplyFor(frame));
  }
}

// ---- The probe's buffer for the UART. ----

TEST(ChannelFirmware, AFullBufferRefusesPacketsUntilTheLineMadeRoom) {
  const probemodel::ProbeDesign& design = *ProbeDesignNamed("maker");  // 61 data bytes a packet
  ChannelFirmware firmware(design);
  constexpr std::uint32_t kRate = 1000;  // a byte a millisecond
  firmware.SetPacing(kRate, kStart);
  EXPECT_EQ(firmware.PacketRoomDue(), Clock::time_point::max()) << "empty";

  // 16 packets fill 976 of the 1024 bytes; a 17th would not fit.
  const Bytes frame = DataFrame(design, Sequence(61));
  for (int packet = 0; packet < 16; ++packet) {
    ASSERT_TRUE(firmware.TakesPacket(kStart)) << packet;
    firmware.HostWrites(frame.data(), frame.size(), kStart);
  }
  EXPECT_FALSE(firmware.TakesPacket(kStart));
  // 976 + 61 - 1024 = 13 bytes must pass first: 13 ms at a byte a millisecond.
  EXPECT_EQ(firmware.PacketRoomDue(), kStart + milliseconds(13));
  EXPECT_FALSE(firmware.TakesPacket(kStart + milliseconds(12)));
  EXPECT_TRUE(firmware.TakesPacket(kStart + milliseconds(13)));
  EXPECT_EQ(firmware.ToTargetArrived(kStart + milliseconds(13)), 13u);

  // Unpaced, the buffer never holds anything back.
  firmware.SetPacing(0, kStart + milliseconds(13));
  EXPECT_TRUE(firmware.TakesPacket(kStart + milliseconds(13)));
  EXPECT_EQ(firmware.ToTargetArrived(kStart + milliseconds(13)), 16u * 61);
}

}  // namespace
