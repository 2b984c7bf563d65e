// Opening and closing the probe channel end to end, with the simulated kit and
// the simulated debugger library in a program folder of the test's own.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "probe/channel_protocol.h"
#include "probe/pipe_transfer.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"
#include "recovery/debugger_library.h"
#include "support/trace_log.h"
#include "tests/support/debugger_sim.h"
#include "tests/support/eventually.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace {

namespace fs = std::filesystem;
using kitsim::Bytes;
using kitsim::Design;
using kitsim::ProbeId;

// Collects every trace line while the fixture's Sink is installed; SetUp clears it and installs
// the sink, and TearDown removes the sink.
std::vector<std::string> gTrace;
void Sink(const char* line) {
  gTrace.emplace_back(line);
}

using testing_support::Eventually;

// Pads `head` with zeros to `size` bytes: Frame({0xAA, 0x03}, 64) is 0xAA, 0x03 and then 62 zeros.
Bytes Frame(std::initializer_list<std::uint8_t> head, std::size_t size) {
  Bytes frame(head);
  frame.resize(size, 0);
  return frame;
}

// Pops every byte now in the receive ring and returns them in order, or an empty string when the
// ring is empty.
std::string DrainRing() {
  std::string bytes;
  std::uint8_t byte = 0;
  while (probe::RingPop(byte)) bytes += static_cast<char>(byte);
  return bytes;
}

// Records dialogs and runs an action when one is shown.
class ScriptedDialog final : public platform::MessageDialog {
 public:
  // Each call records its text, runs `onShow` if one is set, and answers kResultOk whatever the
  // kind and buttons.
  std::uint16_t Show(const std::string& text, platform::DialogKind, platform::DialogButtons,
                     std::int32_t) override {
    shown.push_back(text);
    // Lets a test act at the moment a dialog appears, for example by plugging in a probe that the
    // next attempt then finds.
    if (onShow) onShow(text);
    return platform::kResultOk;
  }
  std::vector<std::string> shown;
  std::function<void(const std::string&)> onShow;

 private:
  // Declared after `shown` and `onShow`, so the seam points at this dialog only once those members
  // exist, and it is restored before they are destroyed.
  platform::ScopedOverride<platform::MessageDialog> override_{platform::MessageDialogSeam(), *this};
};

class ProbeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program path is saved here and pointed into the copy's folder, so the program looks for
    // its libraries there; TearDown puts the saved path back.
    savedPath_ = platform::ProgramPath();
    platform::SetProgramPath((copy_.folder() / "lanternway").string());
    // Held loaded, so the simulations outlive the program's release and rebind.
    kitPin_ = platform::OpenLibrary(copy_.libraryPath().string());
    sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
    gTrace.clear();
    support::Trace().sink = Sink;
    // Discards any bytes another test left in the ring, so DrainRing in a test returns only its
    // own data.
    DrainRing();
  }
  void TearDown() override {
    // The channel is closed first, which stops the receive thread before the trace sink and the
    // libraries behind it go away.
    probe::CloseProbeChannel();
    support::Trace().sink = nullptr;
    recovery::Do_Unload_Library();
    // debuggerPin_ is set only when a test calls Debugger().
    if (debuggerPin_ != nullptr) platform::CloseLibrary(debuggerPin_);
    platform::CloseLibrary(kitPin_);
    // The profile and design are reset to the first candidate and NoProbe, so each test starts
    // from the same probe state.
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
    usb::CurrentDesign().store(usb::ProbeDesign::NoProbe);
    platform::SetProgramPath(savedPath_);
    DrainRing();
  }

  const kitsim::KitSim& sim() const { return copy_.sim(); }

  // A debugger library in the program folder with the given ports.
  debugger_testing::DebuggerSim Debugger(const std::vector<std::string>& ports) {
    // Places a copy of the debugger simulation in the program folder and holds it loaded; each
    // listed port is added once, and repeated names give repeated ports.
    const fs::path copy = debugger_testing::PlaceDebuggerLibrary(copy_.folder());
    debuggerPin_ = platform::OpenLibrary(copy.string());
    debugger_testing::DebuggerSim debugger(debuggerPin_);
    for (const std::string& port : ports) debugger.AddPort(port);
    return debugger;
  }

  kitsim::KitSimCopy copy_;
  platform::LibraryHandle kitPin_ = nullptr;
  platform::LibraryHandle debuggerPin_ = nullptr;
  std::string savedPath_;
  // Records every sleep taken through the seam while the fixture lives; one test below checks that
  // list exactly.
  platform::testing::RecordingSleeper sleeper_;
  ScriptedDialog dialogs_;
};

TEST_F(ProbeChannelTest, OpensAMakersProbeAndClosesItAgain) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // Pacing 0 means bytes written have already reached the target when the write returns.
  sim().SetPacing(probe, 0);  // what is sent is at the target as the write returns
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_TRUE(probe::ChannelOpen().load());
  EXPECT_NE(probe::TheReceiveContext().threadHandle, nullptr);

  // Opening writes four frames: SetLine, Stop, StatusQuery and SetLine again. For 9600 N 8 the
  // line bytes are 0x00, 0x00, 0xC3, 0x00.
  std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], Frame({0xAA, 0x05, 0x00, 0x00, 0xC3, 0x00}, 64)) << "SetLine";
  EXPECT_EQ(frames[1], Frame({0xAA, 0x03, 0x00, 0x00, 0xC3, 0x00}, 64)) << "Stop";
  EXPECT_EQ(frames[2], Frame({0xAA, 0x02, 0x00, 0x00, 0xC3, 0x00}, 64)) << "StatusQuery";
  EXPECT_EQ(frames[3], frames[0]) << "SetLine again";
  EXPECT_TRUE(dialogs_.shown.empty());

  // Bytes both ways while open.
  sim().FeedTarget(probe, {'h', 'e', 'l', 'l', 'o'});
  std::string received;
  // `received` builds up across Eventually's calls, because "hello" may arrive in more than one
  // piece.
  ASSERT_TRUE(Eventually([&] { return (received += DrainRing()) == "hello"; }));
  const std::uint8_t data[64] = {'o', 'k'};
  // Only the first two bytes of `data` are sent.
  probe::SendProbeData(2, data);
  EXPECT_EQ(sim().TakeTargetOutput(probe), (Bytes{'o', 'k'}));

  sim().ClearRecords(probe);
  // Timing the close checks that it halts the pending read instead of waiting for it to time out.
  const auto start = std::chrono::steady_clock::now();
  probe::CloseProbeChannel();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the pending read was halted";
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_EQ(probe::TheReceiveContext().threadHandle, nullptr);
  const std::vector<kitsim::Call> calls = sim().Calls(probe);
  ASSERT_FALSE(calls.empty());
  // After ClearRecords, the close's first call on the probe is the halt.
  EXPECT_EQ(calls.front().kind, KITSIM_CALL_HALT);
  // Unlike the Stop written while opening, the close's Stop carries no line bytes.
  EXPECT_EQ(sim().Frames(probe), std::vector<Bytes>{Frame({0xAA, 0x03}, 64)})
      << "the close's Stop is zero from byte 2 on";
}

// The OpenA design uses 32-byte packets. Its six frames are the four from opening, one data frame
// and the close's Stop.
TEST_F(ProbeChannelTest, EveryFrameIsOnePacketOfTheProbe) {
  const ProbeId probe = sim().PlugNew(Design::kOpenA);
  ASSERT_TRUE(probe::OpenProbeChannel(4800, 'O', 9));
  const std::uint8_t data[64] = {};
  probe::SendProbeData(28, data);
  probe::CloseProbeChannel();
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 6u);
  for (const Bytes& frame : frames) EXPECT_EQ(frame.size(), 32u);
  EXPECT_EQ(frames[0], Frame({0xAA, 0x05, 0x00, 0x01, 0x39, 0x13}, 32)) << "24 MHz divisor";
  // frames[4] is the data frame: byte 1 is command 4 and byte 2 is the length, 28.
  EXPECT_EQ(frames[4][1], 4);
  EXPECT_EQ(frames[4][2], 28);
}

// The probe is plugged in but the channel is never opened, so neither call writes a frame; the
// sleeps are still taken and recorded.
TEST_F(ProbeChannelTest, AClosedChannelSendsNoDataAndCloseWritesNoStop) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  const std::uint8_t data[64] = {'x'};
  probe::SendProbeData(1, data);
  probe::CloseProbeChannel();
  EXPECT_TRUE(sim().Frames(probe).empty());
  // The recorded sleeps must be exactly 100, 100 and 10 milliseconds, in that order.
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{100, 100, 10}));
}

// Reopening writes five frames: the Stop from the implicit close, then the four from the new open.
TEST_F(ProbeChannelTest, OpeningAnOpenChannelStopsItFirst) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  sim().ClearRecords(probe);
  ASSERT_TRUE(probe::OpenProbeChannel(19200, 'E', 8));
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], Frame({0xAA, 0x03}, 64)) << "the close's Stop";
  // For 19200 E 8 the line bytes are 0x62 and flags 0x02, the same flags that even parity gives in
  // the line-change test.
  EXPECT_EQ(frames[1], Frame({0xAA, 0x05, 0x00, 0x00, 0x62, 0x02}, 64));
}

struct BadStatus {
  const char* name;
  // A value of -1 turns the status reply off in Script; any other value is sent as the status
  // byte.
  int statusByte;  // -1: no reply
};

// Names the row in test listings.
void PrintTo(const BadStatus& row, std::ostream* out) {
  *out << row.name;
}

class BadStatusTest : public ProbeChannelTest, public ::testing::WithParamInterface<BadStatus> {
 protected:
  // Applies the current row to `probe` before the channel is opened.
  void Script(ProbeId probe) const {
    if (GetParam().statusByte < 0) {
      sim().SetStatusReply(probe, false);
    } else {
      sim().SetStatusByte(probe, static_cast<std::uint8_t>(GetParam().statusByte));
    }
  }
};

// With a bad status, the maker's probe is reset through the debugger library and still opens. It
// writes four frames, the last a SetLine and not a second status query, and the driver library is
// bound again.
TEST_P(BadStatusTest, AMakersProbeIsResetAndOpenedWithoutASecondCheck) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  Script(probe);
  const debugger_testing::DebuggerSim debugger = Debugger({"Tessaro DEMO"});
  EXPECT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  const std::vector<std::string> calls = debugger.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reset_hardware_interface()"), calls.end());
  EXPECT_TRUE(dialogs_.shown.empty()) << "no notice on this path";
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3][1], 5) << "configured, no second status query";
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
}

// An OpenA probe with a bad status fails at once, without calling the debugger library or starting
// a receive thread, but its link is not closed.
TEST_P(BadStatusTest, AnOpenDesignFailsAtOnce) {
  const ProbeId probe = sim().PlugNew(Design::kOpenA);
  Script(probe);
  const debugger_testing::DebuggerSim debugger = Debugger({"KESTRA"});
  EXPECT_FALSE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_TRUE(debugger.Calls().empty());
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_EQ(probe::TheReceiveContext().threadHandle, nullptr);
  EXPECT_NE(usb::TheProbeLink().context.deviceHandle.load(), 0u) << "the link stays open";
}

// The name lambda turns each row's `name` into its test name, for example
// Replies/BadStatusTest.X/levelTwo.
INSTANTIATE_TEST_SUITE_P(Replies, BadStatusTest,
                         ::testing::Values(BadStatus{"levelTwo", 0xA2}, BadStatus{"notA", 0xB5},
                                           BadStatus{"noReply", -1}),
                         [](const auto& row) { return std::string(row.param.name); });

// Two devices with the maker's ids, one dead on its bulk pipes (it answers
// control requests, never a transfer): whichever the kit offers first, each is
// asked before any reset, and the board that answers is the one opened.
class MuteNeighbourTest : public ProbeChannelTest, public ::testing::WithParamInterface<bool> {};

// The mute board fails every transfer on any pipe with a timeout, and the parameter decides
// whether it is plugged in first or second.
TEST_P(MuteNeighbourTest, TheBoardThatAnswersIsOpenedAndNothingIsReset) {
  const bool muteFirst = GetParam();
  const ProbeId first = sim().PlugNew(Design::kMakersProbe);
  const ProbeId second = sim().PlugNew(Design::kMakersProbe);
  const ProbeId mute = muteFirst ? first : second;
  const ProbeId healthy = muteFirst ? second : first;
  sim().FailTransfers(mute, KITSIM_ANY_PIPE, 0xFFFFFFFFu, KIT_TIMEOUT);
  // Both debugger ports exist, so a reset would be possible; the test checks that none is made.
  const debugger_testing::DebuggerSim debugger = Debugger({"Tessaro DEMO", "Tessaro DEMO"});
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_TRUE(debugger.Calls().empty()) << "nothing was reset";
  EXPECT_TRUE(dialogs_.shown.empty());
  const std::uint8_t data[64] = {'h', 'i'};
  probe::SendProbeData(2, data);
  // Only the healthy board's target must receive the two bytes, which shows it is the one opened.
  ASSERT_TRUE(sim().WaitTargetOutput(healthy, 2, 10'000));
  EXPECT_EQ(sim().TakeTargetOutput(healthy), (Bytes{'h', 'i'}));
}

INSTANTIATE_TEST_SUITE_P(Orders, MuteNeighbourTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "muteFirst" : "muteSecond"; });

// A status of 0xA2 with a portless debugger makes every reset fail. The user is asked once to
// close other debuggers, the port types are re-enumerated twice (once per attempt), and the open
// still succeeds.
TEST_F(ProbeChannelTest, AFailedResetAsksToCloseOtherDebuggersAndTriesOnceMore) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetStatusByte(probe, 0xA2);
  const debugger_testing::DebuggerSim debugger = Debugger({});  // no ports: every reset fails
  EXPECT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_EQ(dialogs_.shown,
            std::vector<std::string>{"The firmware of the DEMO board needs to be updated. Please "
                                     "close any open debugger/programmer application currently "
                                     "connected to the DEMO board."});
  const std::vector<std::string> calls = debugger.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reenumerate_all_port_types()"), 2);
}

// No probe exists at first. The notice's onShow plugs in an OpenA probe, and the attempt after the
// notice opens it with a single 32-byte SetLine, 156 for 9600 at 24 MHz.
TEST_F(ProbeChannelTest, NoProbeThenAResetThatBringsAnOpenDesignUses24MHz) {
  Debugger({"VOSKAR"});
  ProbeId probe = 0;
  dialogs_.onShow = [&](const std::string&) { probe = sim().PlugNew(Design::kOpenA); };
  EXPECT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_EQ(dialogs_.shown,
            std::vector<std::string>{"Debug connection found. Virtual Serial connection not "
                                     "found. Potential virtual serial driver problem. Please "
                                     "unplug and re-plug the DEMO Board USB connection. "});
  ASSERT_NE(probe, 0u);
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 1u) << "configured once, without a status check";
  EXPECT_EQ(frames[0], Frame({0xAA, 0x05, 0x00, 0x00, 156, 0x00}, 32));
}

// With neither a probe nor a debugger library, the open fails without any dialog, and the driver
// library is bound again.
TEST_F(ProbeChannelTest, NoProbeAndNoDebuggerLibraryFailsQuietly) {
  EXPECT_FALSE(probe::OpenProbeChannel(9600, 'N', 8));
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_TRUE(usb::TheDriverLibrary().bound) << "bound again after the attempt";
  EXPECT_FALSE(probe::ChannelOpen().load());
}

// The line changed during a run goes out at once, and only to an open
// channel; a change whose frame could not be written is still the run's line,
// sent ahead of the next frame.
TEST_F(ProbeChannelTest, ALineChangedDuringTheRunGoesOutAtOnce) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  // Before any run, a line change returns false and writes nothing.
  EXPECT_FALSE(probe::ChangeProbeLine(9600, 'E', 8, 1000)) << "no run";
  EXPECT_TRUE(sim().Frames(probe).empty());

  // After ClearRecords, the change to 9600 E 8 writes exactly one SetLine, which the simulation
  // reads back as divisor 0xC3 and flags 0x02.
  ASSERT_TRUE(probe::OpenProbeChannel(1200, 'O', 9));
  sim().ClearRecords(probe);
  const Bytes changed = Frame({0xAA, 0x05, 0x00, 0x00, 0xC3, 0x02}, 64);
  ASSERT_TRUE(probe::ChangeProbeLine(9600, 'E', 8, 1000));
  EXPECT_EQ(sim().Frames(probe), std::vector<Bytes>{changed});
  EXPECT_EQ(sim().LineSettings(probe).divisor, 0xC3);
  EXPECT_EQ(sim().LineSettings(probe).flags, 0x02);
  const std::uint8_t data[64] = {'d'};
  probe::SendProbeData(1, data);
  // The next data adds just one frame, so a line that was written is not sent again.
  EXPECT_EQ(sim().Frames(probe).size(), 2u) << "the line went out twice";

  sim().ClearRecords(probe);
  // One timed-out write, which is not retried, makes the change fail with no frame recorded. The
  // next send then writes the 2400 N 8 line ahead of the data frame (command 0x04).
  sim().FailTransfers(probe, 0x01, 1, KIT_TIMEOUT);
  EXPECT_FALSE(probe::ChangeProbeLine(2400, 'N', 8, 1000));
  EXPECT_TRUE(sim().Frames(probe).empty());
  probe::SendProbeData(1, data);
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame({0xAA, 0x05, 0x00, 0x03, 0x0D, 0x00}, 64)) << "2400 N 8 first";
  EXPECT_EQ(frames[1][1], 0x04);

  probe::CloseProbeChannel();
  sim().ClearRecords(probe);
  // Once the channel is closed, a change returns false and writes nothing.
  EXPECT_FALSE(probe::ChangeProbeLine(9600, 'E', 8, 1000)) << "closed";
  EXPECT_TRUE(sim().Frames(probe).empty());
}

TEST_F(ProbeChannelTest, ALostDeviceIsReopenedOnceAndTheFrameSurvives) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);  // what is sent is at the target as the write returns
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  const KitDeviceHandle before = usb::TheProbeLink().context.deviceHandle.load();
  sim().ClearRecords(probe);
  gTrace.clear();

  // Two failures with KIT_DEVICE_GONE make both the first attempt and the retry after the re-open
  // fail.
  sim().FailTransfers(probe, 0x01, 2, KIT_DEVICE_GONE);  // the retry meets it once more
  const std::uint8_t data[64] = {'a', 'b', 'c'};
  probe::SendProbeData(3, data);

  // The receive thread's read on the old handle may fail during the re-open's
  // wait and be reported in between; the re-open itself comes once.
  std::vector<std::string> reopens;
  // Lines starting with "main: " are left out, and only the re-open's own lines are kept.
  std::copy_if(gTrace.begin(), gTrace.end(), std::back_inserter(reopens),
               [](const std::string& line) { return line.rfind("main: ", 0) != 0; });
  EXPECT_EQ(reopens,
            (std::vector<std::string>{"Attempting to re-open the device...", "Result = TRUE"}))
      << "one re-open per call";
  EXPECT_NE(usb::TheProbeLink().context.deviceHandle.load(), before);
  // The last frame is the data frame, 0xAA, 0x04, length 3 and then the bytes, so the frame came
  // through the re-open intact.
  EXPECT_EQ(sim().Frames(probe).back(), Frame({0xAA, 0x04, 3, 'a', 'b', 'c'}, 64));
  EXPECT_EQ(sim().TakeTargetOutput(probe), (Bytes{'a', 'b', 'c'}));
  // Byte 3 of the transfer buffer, the first data byte, still holds 'a' after the re-open.
  EXPECT_EQ(probe::TheTransferBuffer()[3], 'a');

  // The receive thread reads on the new handle.
  sim().FeedTarget(probe, {'n', 'e', 'w'});
  std::string received;
  EXPECT_TRUE(Eventually([&] { return (received += DrainRing()) == "new"; }));
}

// A timeout makes exactly one transfer call, and its status is kept in lastStatus.
TEST_F(ProbeChannelTest, ATimeOutIsNotRetried) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  sim().ClearRecords(probe);
  sim().FailTransfers(probe, 0x01, 1, KIT_TIMEOUT);
  const std::uint8_t data[64] = {'t'};
  probe::SendProbeData(1, data);
  const std::vector<kitsim::Call> calls = sim().Calls(probe);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, KIT_TIMEOUT);
  EXPECT_EQ(usb::TheProbeLink().lastStatus.load(), KIT_TIMEOUT);
}

TEST_F(ProbeChannelTest, AReplyClaimingMoreThanItCarriesPushesWhatArrived) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
  // The reply header 0xA3 claims 60 bytes but carries only "hi"; those two bytes are pushed, and
  // the '!' fed afterwards shows that reading goes on.
  sim().QueueReply(probe, {0xA3, 60, 'h', 'i'});
  sim().FeedTarget(probe, {'!'});
  std::string received;
  EXPECT_TRUE(Eventually([&] { return (received += DrainRing()) == "hi!"; }));
}

TEST_F(ProbeChannelTest, AProbeThatNeverFallsQuietStillOpens) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  std::atomic<bool> feeding{true};
  // The feeder sends a byte every 2 ms throughout the open, so the probe never falls quiet.
  std::thread feeder([&] {
    while (feeding.load()) {
      sim().FeedTarget(probe, {'.'});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool opened = probe::OpenProbeChannel(9600, 'N', 8);
  // The feeder is stopped and joined before the check, so it cannot outlive `feeding` and `probe`,
  // which it captures by reference.
  feeding.store(false);
  feeder.join();
  EXPECT_TRUE(opened) << "the drain ended at its limit";
}

}  // namespace
