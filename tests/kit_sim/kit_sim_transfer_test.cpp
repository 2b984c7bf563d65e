// Transfers on a simulated probe: the frames it records, the packets it
// answers with, halts, unplugs and faults, plus the kit's thread services.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit_sim/kit_sim_fixture.h"

namespace kitsim::testing {
namespace {

// Everything a test needs to reach one plugged probe: the simulation's probe id for inspecting its
// records, the driver that took it, the device handle from its attach, and the design whose pipes
// and packet size Read and Write use. A zero handle means none was obtained.
struct Link {
  ProbeId probe = 0;
  KitDriverHandle driver = 0;
  KitDeviceHandle device = 0;
  // Value-initialized, so packet size and pipes stay zero until Connect fills them from Describe.
  KitSimDesign design{};
};

// The outcome of one read as a single value, so a test checks status and bytes in one EXPECT_EQ;
// Result{KIT_TIMEOUT, {}} means the read timed out having moved nothing.
struct Result {
  KitStatus status;
  Bytes bytes;
  bool operator==(const Result&) const = default;
};

// gtest finds this when it prints a Result in a failure message; std::hex stays set after the
// status, so the bytes print in hex too, e.g. a status byte 0xA3 shows as a3.
void PrintTo(const Result& result, std::ostream* out) {
  *out << std::hex << "status 0x" << result.status << ", bytes {";
  for (std::uint8_t byte : result.bytes) *out << " " << static_cast<int>(byte);
  *out << " }";
}

// Only the string's characters, with no terminating zero: Text("xy") is two bytes.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class KitSimTransferTest : public KitSimTest {
 protected:
  // One plugged probe, taken by a driver of its own.
  Link Connect(Design design, Recorder& recorder) {
    // Set before plugging and opening: the check below expects the attach to be recorded as soon
    // as Open returns, with no wait on the recorder.
    sim_.SetAttachMode(AttachMode::kInitWaits);
    Link link;
    link.probe = sim_.PlugNew(design);
    link.design = sim_.Describe(design);
    link.driver = Open(recorder);
    const auto attaches = recorder.Attaches();
    EXPECT_EQ(attaches.size(), 1u);
    // Without an attach the device stays 0, so the test fails on its transfers rather than reading
    // an empty vector.
    link.device = attaches.empty() ? 0 : attaches[0].device;
    return link;
  }
  Link Connect(Design design) { return Connect(design, recorder_); }

  // A read of `bufferSize` bytes (the packet size when 0). Bytes past the
  // buffer are watched: the read must not touch them.
  static Result Read(const Link& link, std::uint32_t timeoutMs, std::uint32_t bufferSize = 0) {
    // A bufferSize of 0 means a full packet, e.g. 64 bytes on the maker's design, where a full
    // reply carries 62 payload bytes.
    if (bufferSize == 0) bufferSize = link.design.packetSize;
    constexpr std::uint8_t kGuard = 0xEE;
    // Sixteen guard bytes follow the buffer; only bufferSize is passed to the transfer, so any
    // changed guard byte means the simulation wrote beyond the length it was given.
    Bytes buffer(bufferSize + 16, kGuard);
    // Preset to a value no read here can return, so a transfer that never sets the count fails the
    // check below.
    std::uint32_t transferred = 0xDEAD;
    const KitStatus status =
        usb::WDU_Transfer(link.device, link.design.inPipe, KIT_DIRECTION_READ, 0, buffer.data(),
                          bufferSize, &transferred, nullptr, timeoutMs);
    EXPECT_LE(transferred, bufferSize);
    for (std::size_t index = bufferSize; index < buffer.size(); ++index) {
      EXPECT_EQ(buffer[index], kGuard) << "written past the buffer at " << index;
    }
    // Cut to the count, but never past bufferSize, so a count that is too large cannot pull guard
    // bytes into the result.
    buffer.resize(std::min(transferred, bufferSize));
    return Result{status, buffer};
  }
  static KitStatus Write(const Link& link, Bytes frame, std::uint32_t* transferred = nullptr,
                         std::uint32_t timeoutMs = kEventually) {
    // The same sentinel as in Read; the count is handed out only when the caller asked for it.
    std::uint32_t moved = 0xDEAD;
    const KitStatus status =
        usb::WDU_Transfer(link.device, link.design.outPipe, KIT_DIRECTION_WRITE, 0, frame.data(),
                          static_cast<std::uint32_t>(frame.size()), &moved, nullptr, timeoutMs);
    if (transferred != nullptr) *transferred = moved;
    return status;
  }
  // `head` padded with zeros to a full packet.
  static Bytes Packet(const Link& link, Bytes head) {
    // resize pads with zeros up to the design's packet size; a head longer than the packet would
    // be cut to it.
    head.resize(link.design.packetSize, 0);
    return head;
  }
  // A reply packet as the probe sends it: status byte, length, payload, zeros.
  static Bytes Reply(const Link& link, std::uint8_t statusByte, const Bytes& payload) {
    // The length byte counts the two header bytes as well as the payload: an empty payload gives
    // length 2 and Text("xy") gives 4, followed by the payload and zero padding.
    Bytes packet{statusByte, static_cast<std::uint8_t>(2 + payload.size())};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return Packet(link, packet);
  }
  // The two-byte query head, padded to a packet; the probe answers it with a reply that holds only
  // its status byte, such as {0xA3, 2, 0, ...} by default.
  static Bytes StatusQuery(const Link& link) { return Packet(link, {0xAA, 2}); }

  // Made by the fixture on construction, so it exists before any test body calls Connect(design).
  Recorder& recorder_ = NewRecorder();
};

class KitSimPacketTest : public KitSimTransferTest, public ::testing::WithParamInterface<Design> {};

std::string DesignName(const ::testing::TestParamInfo<Design>& info) {
  // The switch has no default, so a Design value outside the three cases falls through to
  // "Unknown".
  switch (info.param) {
    case Design::kMakersProbe:
      return "MakersProbe";
    case Design::kOpenA:
      return "OpenA";
    case Design::kOpenB:
      return "OpenB";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, KitSimPacketTest,
                         ::testing::Values(Design::kMakersProbe, Design::kOpenA, Design::kOpenB),
                         DesignName);

using KitSimLibraryTest = KitSimTest;

// ---- What the probe records. ----

TEST_F(KitSimTransferTest, WritesAreRecordedExactlyAndMisdirectedTransfersRefused) {
  const Link link = Connect(Design::kMakersProbe);
  // The third frame is five bytes, not a full packet: the simulation must record it as written,
  // without padding, and report five bytes moved.
  const std::vector<Bytes> frames = {
      StatusQuery(link), Packet(link, {0xAA, 4, 3, 'a', 'b', 'c'}), {0xAA, 3, 0x10, 0x20, 0x30}};
  for (const Bytes& frame : frames) {
    std::uint32_t transferred = 0;
    EXPECT_EQ(Write(link, frame, &transferred), KIT_SUCCESS);
    EXPECT_EQ(transferred, frame.size());
  }
  EXPECT_EQ(sim_.Frames(link.probe), frames);
  const auto calls = sim_.Calls(link.probe);
  ASSERT_EQ(calls.size(), 3u);
  // A call record holds the kind, device, pipe, length, answered status and bytes; the pipe 0x01
  // here is the maker design's OUT pipe.
  EXPECT_EQ(calls[2], (Call{KITSIM_CALL_WRITE, link.device, 0x01, 5, KIT_SUCCESS, frames[2]}));

  Bytes buffer(64);
  std::uint32_t transferred = 0;
  const struct {
    std::uint32_t pipe;
    std::uint32_t direction;
  } misdirected[] = {{0x83, KIT_DIRECTION_WRITE},
                     {0x01, KIT_DIRECTION_READ},
                     {0x02, KIT_DIRECTION_WRITE},
                     {0x82, KIT_DIRECTION_READ},
                     {0x01, 7}};
  // Each pairing of pipe and direction is refused with KIT_INVALID_PARAMETER: a write on 0x83, a
  // read on the OUT pipe 0x01, the pipes 0x02 and 0x82, and the direction value 7.
  for (const auto& transfer : misdirected) {
    EXPECT_EQ(usb::WDU_Transfer(link.device, transfer.pipe, transfer.direction, 0, buffer.data(),
                                64, &transferred, nullptr, kShortTimeoutMs),
              KIT_INVALID_PARAMETER)
        << std::hex << transfer.pipe << " " << transfer.direction;
  }
  // Refused transfers add no frame: the record still holds only the three writes.
  EXPECT_EQ(sim_.Frames(link.probe), frames);

  sim_.ClearRecords(link.probe);
  EXPECT_TRUE(sim_.Calls(link.probe).empty());
}

TEST_F(KitSimTransferTest, StatusSwitchesAnswerOnlyTheirOwnCall) {
  Recorder& recorder = NewRecorder();
  Open(recorder);
  const struct {
    Switch which;
    KitStatus status;
  } cases[] = {{Switch::kCapture, KIT_BUSY},
               {Switch::kFinalInterface, KIT_FAILED},
               {Switch::kResetOut, KIT_STALL},
               {Switch::kResetIn, KIT_ACCESS_DENIED}};
  // Capture, pipe resets, then the final selection with the same values.
  auto expectSequence = [&](ProbeId probe, Switch failing, KitStatus status) {
    // Counted before plugging, so the wait is for this plug's attach, even on the second plug of
    // the same probe.
    const std::size_t offered = recorder.Attaches().size();
    sim_.Plug(probe);
    ASSERT_TRUE(recorder.WaitAttaches(offered + 1));
    const KitDeviceHandle device = recorder.Attaches().back().device;
    // Only the switched call takes the set status; every other call in the sequence answers
    // KIT_SUCCESS.
    auto answer = [&](Switch which) { return which == failing ? status : KIT_SUCCESS; };
    const std::vector<Call> expected = {
        {KITSIM_CALL_SET_INTERFACE, device, 1, 0, answer(Switch::kCapture), {}},
        {KITSIM_CALL_RESET_PIPE, device, 0x03, 0, answer(Switch::kResetOut), {}},
        {KITSIM_CALL_RESET_PIPE, device, 0x84, 0, answer(Switch::kResetIn), {}},
        {KITSIM_CALL_SET_INTERFACE, device, 1, 0, answer(Switch::kFinalInterface), {}},
    };
    // Both SetInterface calls carry the same arguments, so only their place after the plug tells
    // kCapture (the first) from kFinalInterface (the later one).
    EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), expected[0].status);
    EXPECT_EQ(usb::WDU_ResetPipe(device, 0x03), expected[1].status);
    EXPECT_EQ(usb::WDU_ResetPipe(device, 0x84), expected[2].status);
    EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), expected[3].status);
    // The whole record is compared, so an extra or missing call fails as surely as a wrong status.
    EXPECT_EQ(sim_.Calls(probe), expected);
    // Emptied so that the second sequence for this probe is compared against its own calls alone.
    sim_.ClearRecords(probe);
  };
  for (const auto& failing : cases) {
    SCOPED_TRACE(static_cast<int>(failing.which));
    // Added without plugging; the lambda plugs it and waits for its attach.
    const ProbeId probe = sim_.AddProbe(Design::kOpenA);
    sim_.SetStatus(probe, failing.which, failing.status);
    expectSequence(probe, failing.which, failing.status);
    // Cleared while plugged; the next plug is captured afresh.
    sim_.SetStatus(probe, failing.which, KIT_SUCCESS);
    sim_.Unplug(probe);
    // With the switch back at success, every call of the fresh sequence is expected to succeed.
    expectSequence(probe, failing.which, KIT_SUCCESS);
  }
}

TEST_F(KitSimTransferTest, DataAndLineFramesReachTheTarget) {
  const Link link = Connect(Design::kMakersProbe);
  EXPECT_FALSE(sim_.LineSettings(link.probe).set);

  // The writes run on their own thread while this one waits for the target to see all seven bytes,
  // five from the first frame and two from the second.
  std::thread writer([&] {
    EXPECT_EQ(Write(link, Packet(link, {0xAA, 4, 5, 'h', 'e', 'l', 'l', 'o'})), KIT_SUCCESS);
    EXPECT_EQ(Write(link, Packet(link, {0xAA, 4, 2, '!', '\n'})), KIT_SUCCESS);
  });
  EXPECT_TRUE(sim_.WaitTargetOutput(link.probe, 7, kEventually));
  writer.join();
  // The two frames' payloads arrive joined and in order, with no header bytes.
  EXPECT_EQ(sim_.TakeTargetOutput(link.probe), Text("hello!\n"));
  // Taking drains the output, so a second take comes back empty.
  EXPECT_TRUE(sim_.TakeTargetOutput(link.probe).empty());

  // A count beyond the frame delivers what the frame carries.
  EXPECT_EQ(Write(link, Packet(link, {0xAA, 4, 200, 'z'})), KIT_SUCCESS);
  // 64 - 3 = 61: a maker packet minus its three header bytes; with the count at 200, the whole
  // rest of the packet, 'z' and then 60 zero pad bytes, reaches the target.
  Bytes carried(64 - 3, 0);
  carried[0] = 'z';
  EXPECT_EQ(sim_.TakeTargetOutput(link.probe), carried);

  // A line frame: byte 2 is 0, bytes 3 and 4 give the divisor high byte first, so 0x01 and 0x38
  // make 0x0138, and byte 5 holds the flags.
  EXPECT_EQ(Write(link, Packet(link, {0xAA, 5, 0, 0x01, 0x38, 0x03})), KIT_SUCCESS);
  const Line line = sim_.LineSettings(link.probe);
  EXPECT_TRUE(line.set);
  EXPECT_EQ(line.divisor, 0x0138);
  EXPECT_EQ(line.flags, 0x03);
}

TEST_F(KitSimTransferTest, WithRecordingOffNoCallIsLoggedButTheLineSettingsAre) {
  const Link link = Connect(Design::kMakersProbe);
  // Turned off only after Connect, so the attach itself happened with recording on.
  sim_.SetRecording(false);
  EXPECT_EQ(usb::WDU_SetInterface(link.device, 1, 0), KIT_SUCCESS);
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 5, 0, 0x00, 0x10, 0x00})), KIT_SUCCESS);
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.inPipe), KIT_SUCCESS);
  EXPECT_TRUE(sim_.Calls(link.probe).empty());
  EXPECT_FALSE(sim_.WaitCalls(link.probe, 1, kShortTimeoutMs));
  // The frame's 0x00 and 0x10 give divisor 0x10, so line settings still take effect while calls go
  // unlogged.
  EXPECT_EQ(sim_.LineSettings(link.probe).divisor, 0x10);

  sim_.SetRecording(true);
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  // Only the query written after recording resumed is in the record; the frames written while it
  // was off are not.
  EXPECT_EQ(sim_.Frames(link.probe), std::vector<Bytes>{StatusQuery(link)});
}

// ---- What the probe answers. ----

TEST_P(KitSimPacketTest, StatusQueryIsAnsweredWithAStatusPacketOrNotAtAll) {
  const Link link = Connect(GetParam());
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  // 0xA3 is the status byte each design reports until SetStatusByte changes it.
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, {})}));

  sim_.SetStatusByte(link.probe, 0x5C);
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0x5C, {})}));

  sim_.SetStatusReply(link.probe, false);
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  // With status replies off, the query is taken but nothing is queued, so the read runs to its
  // short timeout with no bytes.
  EXPECT_EQ(Read(link, kShortTimeoutMs), (Result{KIT_TIMEOUT, {}}));
}

TEST_P(KitSimPacketTest, TargetBytesComeBackInFullPacketsOldestFirst) {
  const Link link = Connect(GetParam());
  // A reply carries packetSize - 2 payload bytes; sending five more than that, e.g. 67 bytes on a
  // 64-byte packet, takes one full reply and then one of five bytes.
  const std::uint32_t perPacket = link.design.packetSize - 2;
  Bytes sent(perPacket + 5);
  std::iota(sent.begin(), sent.end(), std::uint8_t{1});
  sim_.FeedTarget(link.probe, sent);

  EXPECT_EQ(
      Read(link, kEventually),
      (Result{KIT_SUCCESS, Reply(link, 0xA3, Bytes(sent.begin(), sent.begin() + perPacket))}));
  EXPECT_EQ(Read(link, kEventually),
            (Result{KIT_SUCCESS, Reply(link, 0xA3, Bytes(sent.begin() + perPacket, sent.end()))}));
  EXPECT_EQ(Read(link, kShortTimeoutMs), (Result{KIT_TIMEOUT, {}}));
}

TEST_F(KitSimTransferTest, StatusReplyGoesAheadOfWaitingTargetBytes) {
  const Link link = Connect(Design::kOpenB);
  sim_.SetStatusByte(link.probe, 0x11);
  sim_.FeedTarget(link.probe, Text("xy"));
  ASSERT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);
  // The query's reply comes first although "xy" was fed before the query; the target bytes follow
  // in a reply that carries the same status byte.
  EXPECT_EQ(Read(link, kEventually).bytes, Reply(link, 0x11, {}));
  EXPECT_EQ(Read(link, kEventually).bytes, Reply(link, 0x11, Text("xy")));
}

TEST_F(KitSimTransferTest, AShortBufferGetsOnlyWhatFitsAndLosesNoTargetByte) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.FeedTarget(link.probe, Text("0123456789"));
  // With a 6-byte buffer the reply is cut to four target bytes and its length byte becomes 6 to
  // match; the six bytes it could not take come in the next full-buffer read.
  EXPECT_EQ(Read(link, kEventually, 6), (Result{KIT_SUCCESS, {0xA3, 6, '0', '1', '2', '3'}}));
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Text("456789"))}));

  sim_.QueueReply(link.probe, {0xA3, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});
  // A reply queued as raw bytes is cut to the buffer, but its length byte 9 stays as queued,
  // unlike replies built from target bytes.
  EXPECT_EQ(Read(link, kEventually, 4), (Result{KIT_SUCCESS, {0xA3, 9, 'a', 'b'}}));
}

TEST_F(KitSimTransferTest, OverlongLengthByteReplyIsDeliveredAsQueued) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.FeedTarget(link.probe, Text("later"));
  // Claims 58 payload bytes; the packet carries 8.
  const Bytes raw = {0xA3, 60, 1, 2, 3, 4, 5, 6, 7, 8};
  sim_.QueueReply(link.probe, raw);
  // Delivered as the ten queued bytes, not padded to a packet, and ahead of "later", which was fed
  // first.
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, raw}));
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Text("later"))}));
}

// ---- Ending transfers. ----

TEST_F(KitSimTransferTest, HaltEndsAPendingReadAtOnce) {
  const Link link = Connect(Design::kMakersProbe);
  auto pending = std::async(std::launch::async, [&] { return Read(link, kEventually); });
  // Waits until the read is in flight on the IN pipe, so the halt below cancels a pending read
  // instead of marking the next one.
  ASSERT_TRUE(sim_.WaitPending(link.probe, link.design.inPipe, kEventually));
  // A second read on the same pipe while the first is pending returns KIT_BUSY at once.
  EXPECT_EQ(Read(link, kShortTimeoutMs).status, KIT_BUSY) << "one transfer per pipe";
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.inPipe), KIT_SUCCESS);
  EXPECT_EQ(pending.get(), (Result{KIT_CANCELLED, {}}));

  // The halt was spent on the pending read.
  sim_.FeedTarget(link.probe, Text("ok"));
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Text("ok"))}));
}

TEST_F(KitSimTransferTest, HaltWithNothingPendingCancelsTheNextTransferOnThatPipeOnly) {
  const Link link = Connect(Design::kMakersProbe);
  // Halting the OUT pipe with no write pending leaves a mark that cancels the next transfer on
  // that pipe.
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.outPipe), KIT_SUCCESS);
  // Preset to 99 so the check shows that the cancelled write set its count to 0.
  std::uint32_t transferred = 99;
  EXPECT_EQ(Write(link, StatusQuery(link), &transferred), KIT_CANCELLED);
  EXPECT_EQ(transferred, 0u);
  // The cancelled write never reached the probe, so no frame is recorded; the write after it goes
  // through and queues a status reply.
  EXPECT_TRUE(sim_.Frames(link.probe).empty());
  EXPECT_EQ(Write(link, StatusQuery(link)), KIT_SUCCESS);

  // A reply waits, yet the read after the halt is cancelled; the one after
  // that gets the reply.
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.inPipe), KIT_SUCCESS);
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_CANCELLED, {}}));
  // The mark is used only once: this read gets the reply to the query written before the halt.
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, {})}));

  // Resetting the pipe clears the mark.
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.inPipe), KIT_SUCCESS);
  EXPECT_EQ(usb::WDU_ResetPipe(link.device, link.design.inPipe), KIT_SUCCESS);
  // That reply was already taken, so with the mark cleared by the reset this read simply times out
  // instead of being cancelled.
  EXPECT_EQ(Read(link, kShortTimeoutMs), (Result{KIT_TIMEOUT, {}}));

  // 0x02 is no pipe of this design, so the halt is refused.
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, 0x02), KIT_INVALID_PARAMETER);
}

TEST_F(KitSimTransferTest, HaltRacingTheStartOfAReadIsNeverLost) {
  const Link link = Connect(Design::kMakersProbe);
  // Fifty rounds let the halt land at different moments, before the read starts, where it must act
  // as a mark, or while it is pending; a halt that was lost would leave the read waiting out its
  // long timeout.
  for (int round = 0; round < 50; ++round) {
    auto read = std::async(std::launch::async, [&] { return Read(link, kEventually); });
    ASSERT_EQ(usb::WDU_HaltTransfer(link.device, link.design.inPipe), KIT_SUCCESS);
    ASSERT_EQ(read.get().status, KIT_CANCELLED) << "round " << round;
  }
}

TEST_F(KitSimTransferTest, UnplugOrUninitEndsAPendingReadWithDeviceGone) {
  // The same check twice: the read is ended by unplugging the probe, then by closing the driver,
  // each time with a fresh recorder and probe.
  for (const bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplug" : "uninit");
    Recorder& recorder = NewRecorder();
    const Link link = Connect(Design::kOpenA, recorder);
    auto pending = std::async(std::launch::async, [&] { return Read(link, kEventually); });
    // The read must be pending before the unplug or close, or it would not be the transfer that
    // gets ended.
    ASSERT_TRUE(sim_.WaitPending(link.probe, link.design.inPipe, kEventually));
    if (unplug) {
      sim_.Unplug(link.probe);
    } else {
      Close(link.driver);
    }
    EXPECT_EQ(pending.get(), (Result{KIT_DEVICE_GONE, {}}));
    if (unplug) {
      // An unplug also reports a detach for the same device; the driver is closed only after that,
      // so each round ends with no driver open.
      ASSERT_TRUE(recorder.WaitDetaches(1));
      EXPECT_EQ(recorder.Detaches()[0].device, link.device);
      Close(link.driver);
    }
    sim_.Remove(link.probe);
  }
}

TEST_F(KitSimTransferTest, FaultsEndTheNextTransfersThenTheProbeWorksAgain) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.FeedTarget(link.probe, Text("ab"));
  // The next two transfers on the IN pipe fail with KIT_DEVICE_GONE; the "ab" fed before them
  // stays held for the read that follows.
  sim_.FailTransfers(link.probe, link.design.inPipe, 2, KIT_DEVICE_GONE);
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_DEVICE_GONE, {}}));
  EXPECT_EQ(Write(link, Packet(link, {0xAA, 3})), KIT_SUCCESS) << "the OUT pipe is not faulted";
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_DEVICE_GONE, {}}));
  // The failed reads consumed no target byte: the third read gets "ab" in a normal reply.
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Text("ab"))}));

  // KITSIM_ANY_PIPE lets the single fault hit the next transfer on either pipe, here a write.
  sim_.FailTransfers(link.probe, KITSIM_ANY_PIPE, 1, KIT_TIMEOUT);
  std::uint32_t transferred = 99;
  EXPECT_EQ(Write(link, StatusQuery(link), &transferred, kShortTimeoutMs), KIT_TIMEOUT);
  EXPECT_EQ(transferred, 0u);
  // The one frame recorded is the write made between the failing reads.
  EXPECT_EQ(sim_.Frames(link.probe).size(), 1u) << "a failed write reaches nothing";
  EXPECT_EQ(Write(link, StatusQuery(link), &transferred), KIT_SUCCESS);
  // Once the fault is spent a full packet moves, e.g. 64 bytes on this design.
  EXPECT_EQ(transferred, link.design.packetSize);
}

// ---- Pacing. ----

using Clock = std::chrono::steady_clock;

// The most bytes a UART at `rate` can have passed since `start`.
std::size_t MostPassedSince(Clock::time_point start, std::uint32_t rate) {
  // Works in nanoseconds and multiplies before dividing, so slow rates are not rounded to zero: 10
  // ms at 2000 bytes a second is 10,000,000 * 2000 / 1,000,000,000 = 20 bytes. Rounding down keeps
  // the bound from crediting a byte that could not have passed.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<std::size_t>(elapsed) * rate / 1'000'000'000;
}

constexpr std::uint32_t kPacedRate = 2000;  // a byte every 0.5 ms

TEST_F(KitSimTransferTest, PacedTargetBytesComeBackNoFasterThanTheRate) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.SetPacing(link.probe, kPacedRate);
  Bytes sent(150);
  std::iota(sent.begin(), sent.end(), std::uint8_t{1});
  // Taken before feeding, so the bound below counts from no later than the bytes' arrival.
  const Clock::time_point start = Clock::now();
  sim_.FeedTarget(link.probe, sent);
  Bytes received;
  while (received.size() < sent.size()) {
    const Result reply = Read(link, kEventually);
    ASSERT_EQ(reply.status, KIT_SUCCESS);
    ASSERT_GE(reply.bytes.size(), 2u);
    ASSERT_GT(reply.bytes[1], 2u) << "a paced read waits for a byte; it never comes back empty";
    // Keeps only the payload, from byte 2 up to the length byte, which counts the two header
    // bytes.
    received.insert(received.end(), reply.bytes.begin() + 2, reply.bytes.begin() + reply.bytes[1]);
    EXPECT_LE(received.size(), MostPassedSince(start, kPacedRate));
  }
  EXPECT_EQ(received, sent);
}

TEST_F(KitSimTransferTest, PacedDataFramesReachTheTargetNoFasterThanTheRate) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.SetPacing(link.probe, kPacedRate);
  Bytes sent;
  const Clock::time_point start = Clock::now();
  // Three 61-byte frames with values 0 to 182 in order; 183 bytes sit well inside the probe's
  // 1024-byte buffer, so the writes return at once though the line is slow.
  for (std::uint8_t frame = 0; frame < 3; ++frame) {
    Bytes data(61);
    std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(frame * 61));
    Bytes head{0xAA, 4, 61};
    head.insert(head.end(), data.begin(), data.end());
    ASSERT_EQ(Write(link, Packet(link, head)), KIT_SUCCESS) << "writes are not held back";
    sent.insert(sent.end(), data.begin(), data.end());
  }
  Bytes reached;
  while (reached.size() < sent.size()) {
    ASSERT_TRUE(sim_.WaitTargetOutput(link.probe, 1, kEventually));
    const Bytes more = sim_.TakeTargetOutput(link.probe);
    reached.insert(reached.end(), more.begin(), more.end());
    // Each take is checked against the rate, not only the final total, so bytes arriving early
    // show at once.
    EXPECT_LE(reached.size(), MostPassedSince(start, kPacedRate));
  }
  EXPECT_EQ(reached, sent);
}

TEST_F(KitSimTransferTest, PacingOffLetsWhatWaitsPassAtOnceBothWays) {
  const Link link = Connect(Design::kMakersProbe);
  // At a byte a second, neither the four written bytes nor the six fed ones can pass before pacing
  // is turned off.
  sim_.SetPacing(link.probe, 1);  // a byte a second
  sim_.FeedTarget(link.probe, Text("queued"));
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 4, 4, 'o', 'k', '!', '?'})), KIT_SUCCESS);
  sim_.SetPacing(link.probe, 0);
  // Turning pacing off releases the written bytes to the target with no further transfer.
  EXPECT_EQ(sim_.TakeTargetOutput(link.probe), Text("ok!?"));
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Text("queued"))}));
  EXPECT_THROW(sim_.SetPacing(link.probe + 100, 11520), std::logic_error) << "an unknown probe";
}

// The payload bytes of reply packets, read until `count` arrived.
Bytes ReadPayload(const Link& link, std::size_t count) {
  Bytes received;
  while (received.size() < count) {
    Bytes buffer(link.design.packetSize);
    std::uint32_t transferred = 0;
    const KitStatus status =
        usb::WDU_Transfer(link.device, link.design.inPipe, KIT_DIRECTION_READ, 0, buffer.data(),
                          link.design.packetSize, &transferred, nullptr, kEventually);
    // Checked before the insert below, whose end is set by buffer[1]; a length past `transferred`
    // would take bytes the read never filled.
    if (status != KIT_SUCCESS || transferred < 2 || buffer[1] < 2 || buffer[1] > transferred) {
      ADD_FAILURE() << "read answered 0x" << std::hex << status;
      break;
    }
    received.insert(received.end(), buffer.begin() + 2, buffer.begin() + buffer[1]);
  }
  return received;
}

TEST_F(KitSimTransferTest, TheLineSettingsPaceTheUartUnlessAFixedPaceOverridesThem) {
  const Link link = Connect(Design::kMakersProbe);
  // 1200 baud 8N1 on the maker's 30 MHz clock (divisor 1562): 120 bytes a second.
  constexpr std::uint32_t kSlowLine = 120;
  // The divisor 1562 goes as 0x06, 0x1A, high byte first, with flags 0.
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 5, 0, 0x06, 0x1A, 0x00})), KIT_SUCCESS);
  Clock::time_point start = Clock::now();
  // The target's bytes and the written data both start after `start`, so the same bound holds in
  // each direction.
  sim_.FeedTarget(link.probe, Text("0123456789"));
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 4, 5, 'a', 'b', 'c', 'd', 'e'})), KIT_SUCCESS);
  // Waits only for the first byte; at 120 bytes a second most of the ten are still on the line.
  Bytes fromTarget = ReadPayload(link, 1);
  EXPECT_LE(fromTarget.size(), MostPassedSince(start, kSlowLine)) << "from the target";
  ASSERT_TRUE(sim_.WaitTargetOutput(link.probe, 1, kEventually));
  Bytes atTarget = sim_.TakeTargetOutput(link.probe);
  EXPECT_LE(atTarget.size(), MostPassedSince(start, kSlowLine)) << "to the target";

  // A fixed pace lets what waits pass at once, and holds against new line
  // settings: 115200 baud would give 11718 bytes a second, a byte at a time.
  sim_.SetPacing(link.probe, 0);
  const Bytes rest = sim_.TakeTargetOutput(link.probe);
  atTarget.insert(atTarget.end(), rest.begin(), rest.end());
  EXPECT_EQ(atTarget, Text("abcde"));
  // Collects whatever of the ten the first read did not get; unpaced, it comes at once.
  const Bytes restFromTarget = ReadPayload(link, 10 - fromTarget.size());
  fromTarget.insert(fromTarget.end(), restFromTarget.begin(), restFromTarget.end());
  EXPECT_EQ(fromTarget, Text("0123456789"));
  // Divisor 0x0010 is 16, the 115200 setting; the fixed pace of 0 must keep overriding it.
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 5, 0, 0x00, 0x10, 0x00})), KIT_SUCCESS);
  // 100 bytes: one full reply of 62 at once, then the remaining 38.
  sim_.FeedTarget(link.probe, Bytes(100, 'u'));
  EXPECT_EQ(Read(link, kEventually), (Result{KIT_SUCCESS, Reply(link, 0xA3, Bytes(62, 'u'))}))
      << "unpaced: a full packet at once";
  EXPECT_EQ(ReadPayload(link, 38), Bytes(38, 'u'));

  // Following the line again: the last settings' pace, also after the
  // records were cleared.
  sim_.SetPacing(link.probe, kPacingFollowsLine);
  ASSERT_EQ(Write(link, Packet(link, {0xAA, 5, 0, 0x06, 0x1A, 0x00})), KIT_SUCCESS);
  sim_.ClearRecords(link.probe);
  // Clearing the records forgets the line settings shown to the test, yet the pace they set stays,
  // as the bound below checks.
  EXPECT_FALSE(sim_.LineSettings(link.probe).set);
  start = Clock::now();
  sim_.FeedTarget(link.probe, Text("paced"));
  const Bytes paced = ReadPayload(link, 1);
  EXPECT_LE(paced.size(), MostPassedSince(start, kSlowLine));
}

TEST_F(KitSimTransferTest, AProbeWithAFullBufferHoldsWritesUntilTheLineMadeRoom) {
  const Link link = Connect(Design::kMakersProbe);
  sim_.SetPacing(link.probe, 10);  // ten bytes a second: next to nothing passes meanwhile
  Bytes sent;
  auto dataPacket = [&](std::uint8_t number) {
    // A data frame with count 61 whose bytes continue on from the packet before.
    Bytes frame{0xAA, 4, 61};
    for (std::uint8_t index = 0; index < 61; ++index) {
      frame.push_back(static_cast<std::uint8_t>(number * 61 + index));
    }
    return Packet(link, frame);
  };
  // 16 packets of 61 bytes fit the probe's 1024 bytes; the 17th must wait.
  for (std::uint8_t number = 0; number < 16; ++number) {
    const Bytes packet = dataPacket(number);
    ASSERT_EQ(Write(link, packet), KIT_SUCCESS) << "packet " << int{number};
    // Bytes 3 to the end of a 64-byte packet are its 61 data bytes.
    sent.insert(sent.end(), packet.begin() + 3, packet.end());
  }
  std::uint32_t transferred = 99;
  // The 17th packet does not fit, so the write waits past its short timeout and moves nothing.
  EXPECT_EQ(Write(link, dataPacket(16), &transferred, kShortTimeoutMs), KIT_TIMEOUT);
  EXPECT_EQ(transferred, 0u);

  // A waiting write is pending on the OUT pipe: a halt ends it, or it goes
  // once the line made room.
  auto halted = std::async(std::launch::async, [&] { return Write(link, dataPacket(16)); });
  // The write must be waiting on the OUT pipe before the halt, so the halt cancels it instead of
  // marking the next write.
  ASSERT_TRUE(sim_.WaitPending(link.probe, link.design.outPipe, kEventually));
  EXPECT_EQ(usb::WDU_HaltTransfer(link.device, link.design.outPipe), KIT_SUCCESS);
  EXPECT_EQ(halted.get(), KIT_CANCELLED);
  auto waiting = std::async(std::launch::async, [&] { return Write(link, dataPacket(16)); });
  ASSERT_TRUE(sim_.WaitPending(link.probe, link.design.outPipe, kEventually));
  // Raising the rate from 10 to 2000 bytes a second lets the 13 bytes the 17th packet lacks (976 +
  // 61 - 1024) pass in under 7 ms.
  sim_.SetPacing(link.probe, kPacedRate);  // room in a few milliseconds
  EXPECT_EQ(waiting.get(), KIT_SUCCESS);
  const Bytes last = dataPacket(16);
  sent.insert(sent.end(), last.begin() + 3, last.end());

  sim_.SetPacing(link.probe, 0);
  // The timed-out and cancelled attempts added nothing, so the output is the 17 packets' data with
  // each byte once.
  EXPECT_EQ(sim_.TakeTargetOutput(link.probe), sent) << "each byte once, in order";
}

// ---- The kit's services. ----

TEST_F(KitSimLibraryTest, ThreadStartRunsTheFunctionAndThreadWaitJoinsIt) {
  struct Context {
    int value = 0;  // not atomic: only the join orders it with the read below
    std::thread::id thread;
  } context;
  // Starts null, so the check below shows that ThreadStart filled it in.
  KitThreadHandle thread = nullptr;
  ASSERT_EQ(usb::ThreadStart(
                &thread,
                [](void* opaque) {
                  auto& started = *static_cast<Context*>(opaque);
                  started.value = 42;
                  started.thread = std::this_thread::get_id();
                },
                &context),
            KIT_SUCCESS);
  ASSERT_NE(thread, nullptr);
  usb::ThreadWait(thread);
  EXPECT_EQ(context.value, 42);
  // The function ran on a thread of its own, not on the caller's.
  EXPECT_NE(context.thread, std::this_thread::get_id());
}

TEST_F(KitSimLibraryTest, Stat2StrNamesEveryStatusDistinctly) {
  const KitStatus known[] = {KIT_SUCCESS,   KIT_INVALID_PARAMETER,      KIT_NOT_SUPPORTED,
                             KIT_FAILED,    KIT_INSUFFICIENT_RESOURCES, KIT_BUSY,
                             KIT_STALL,     KIT_ACCESS_DENIED,          KIT_OVERFLOW,
                             KIT_CANCELLED, KIT_NOT_INITIALIZED,        KIT_DEVICE_GONE,
                             KIT_TIMEOUT};
  // A set keeps only distinct texts, so its size equals the number of statuses exactly when no two
  // share a name.
  std::set<std::string> texts;
  for (KitStatus status : known) {
    const char* text = usb::Stat2Str(status);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text), "Unrecognized status") << std::hex << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(known));
  // Values outside the known statuses get the fallback text.
  EXPECT_STREQ(usb::Stat2Str(0x20000010u), "Unrecognized status");
  EXPECT_STREQ(usb::Stat2Str(0xFFFFFFFFu), "Unrecognized status");
}

}  // namespace
}  // namespace kitsim::testing
