// Unplugging and re-plugging the probe while a run is open and bytes flow:
// the link takes the probe again by itself and traffic resumes. Bytes the
// target sent around the unplug may be lost, but never doubled or reordered;
// bytes sent after the re-plug all arrive, in order.
//
// The settle delay before a re-plugged probe is taken (1000 ms, on the kit's
// callback thread) is recorded, not slept, in most forms: nothing in the
// simulation needs the time, and recording it lets each cycle show that the
// attach asked for exactly that pause before taking the probe. One form sleeps
// it for real, to show the whole path with true timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/window_texts.h"
#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "tests/faults/fault_harness.h"
#include "usb/probe_link.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

KitDeviceHandle LinkDevice() {
  return usb::TheProbeLink().context.deviceHandle.load();
}

struct Replugs {
  const char* name;
  int cycles;
  bool realSleeps;
  bool longForm;
};

void PrintTo(const Replugs& form, std::ostream* out) {
  *out << form.name;
}

class ReplugTest : public WindowTest, public ::testing::WithParamInterface<Replugs> {};

TEST_P(ReplugTest, TrafficResumesAfterEachReplugWithoutUserAction) {
  LANTERNWAY_SOAK_ONLY(GetParam().longForm);
  // The kit offers the probe present at the open inside its init (the
  // harness's mode) in every form: the discovery's fixed looks would
  // otherwise race the kit's thread, and miss the probe on a busy machine,
  // which is not what this test is about. The re-plugs are offered on the
  // kit's thread in any mode.
  std::optional<PauseSleeper> sleeper;
  if (!GetParam().realSleeps) {
    sleeper.emplace();
  }
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // Each cycle moves some 3 KB each way; at the line's pace that is a quarter
  // of a second a cycle, and the pace is not what this test is about.
  sim().SetPacing(probe, 0);
  ASSERT_TRUE(OpenRun());

  for (int cycle = 0; cycle < GetParam().cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto stream = static_cast<std::uint32_t>(10 * cycle);
    ExchangeBothWays(probe, stream, 200);

    // The target is still sending when the cable goes, and goes on while it
    // is out.
    const Bytes inFlight = Pattern(stream + 2, 2000);
    const Bytes whileAway = Pattern(stream + 3, 300);
    sim().FeedTarget(probe, inFlight);
    sim().Unplug(probe);
    ASSERT_TRUE(Eventually([] { return LinkDevice() == 0; })) << "the detach was not seen";
    sim().FeedTarget(probe, whileAway);

    const int settles = sleeper ? sleeper->Count(usb::kReplugSettleDelayMs) : 0;
    sim().Plug(probe);
    const Bytes afterReplug = Pattern(stream + 4, 500);
    sim().FeedTarget(probe, afterReplug);
    ASSERT_TRUE(Eventually([] { return LinkDevice() != 0; })) << "the probe was not taken again";
    if (sleeper) {
      EXPECT_EQ(sleeper->Count(usb::kReplugSettleDelayMs), settles + 1)
          << "the attach pauses once before taking the re-plugged probe";
    }

    // Everything after the re-plug reaches the terminal, behind whatever
    // survived of the bytes around the unplug.
    Bytes atTerminal;
    const bool complete = Eventually([&] {
      const Bytes more = terminal().Read();
      atTerminal.insert(atTerminal.end(), more.begin(), more.end());
      return atTerminal.size() >= afterReplug.size() &&
             Bytes(atTerminal.end() - static_cast<std::ptrdiff_t>(afterReplug.size()),
                   atTerminal.end()) == afterReplug;
    });
    ASSERT_TRUE(complete) << "the bytes sent after the re-plug did not all arrive: "
                          << atTerminal.size() << " bytes at the terminal";
    Bytes aroundUnplug = inFlight;
    aroundUnplug.insert(aroundUnplug.end(), whileAway.begin(), whileAway.end());
    const Bytes survived(atTerminal.begin(),
                         atTerminal.end() - static_cast<std::ptrdiff_t>(afterReplug.size()));
    EXPECT_TRUE(IsSubsequence(survived, aroundUnplug))
        << "bytes from around the unplug came doubled or out of order";

    // And the terminal reaches the target again.
    const Bytes typed = Pattern(stream + 5, 300);
    terminal().Write(typed);
    EXPECT_EQ(Difference(TargetReceives(probe, typed.size()), typed), "");
    sim().ClearRecords(probe);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), app::kStatusOpen);
  EXPECT_TRUE(form().ApdComPort1.Open());
  EXPECT_TRUE(probe::ChannelOpen().load());
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplugTest,
                         ::testing::Values(Replugs{"short", 20, false, false},
                                           Replugs{"realSleeps", 1, true, false},
                                           Replugs{"long", 100, false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A probe that comes back during a run starts at its firmware's power-on line
// settings, whichever way it is found again: taken by the attach callback
// after a re-plug, or re-opened by a write that found it gone. The first frame
// it gets is the run's SetLine, before any Data frame, and it gets neither
// Stop nor a status query: the run goes on, it does not open again. A line
// changed during the run is the one it gets, not the one the run opened with.
struct Comeback {
  const char* name;
  bool replugged;  // else a Data write finds the device gone and re-opens it
  bool changedDuringRun;
};

void PrintTo(const Comeback& way, std::ostream* out) {
  *out << way.name;
}

class ProbeComesBackTest : public WindowTest, public ::testing::WithParamInterface<Comeback> {};

TEST_P(ProbeComesBackTest, GetsTheRunsLineBeforeAnyData) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  // 1200 baud, odd parity, 9 data bits: divisor 1562 on the 30 MHz clock.
  if (GetParam().changedDuringRun) {
    ASSERT_TRUE(OpenRun());
    ASSERT_TRUE(probe::ChangeProbeLine(1200, 'O', 9, 1000));
  } else {
    form().BaudBox->setCurrentIndex(0);
    form().ParityBox->setCurrentIndex(2);
    form().BitsBox->setCurrentIndex(1);
    ASSERT_TRUE(OpenRun());
  }
  const Bytes runsLine = {0xAA, 0x05, 0x00, 0x06, 0x1A, 0x13};
  const KitDeviceHandle before = LinkDevice();

  if (GetParam().replugged) {
    sim().Unplug(probe);
    ASSERT_TRUE(Eventually([] { return LinkDevice() == 0; })) << "the detach was not seen";
    sim().ClearRecords(probe);
    sim().Plug(probe);
    ASSERT_TRUE(Eventually([] { return LinkDevice() != 0; })) << "the probe was not taken again";
    // The target may talk first: the line is set without a byte to send.
    EXPECT_TRUE(Eventually([&] { return sim().LineSettings(probe).set; }))
        << "the re-plugged probe got no line while nothing was typed";
  } else {
    sim().ClearRecords(probe);
    sim().FailTransfers(probe, Describe(Design::kMakersProbe).outPipe, 1, KIT_DEVICE_GONE);
  }
  const Bytes typed = Pattern(40, 150);
  terminal().Write(typed);
  EXPECT_EQ(Difference(TargetReceives(probe, typed.size()), typed), "");
  EXPECT_NE(LinkDevice(), before) << "the probe did not come back under a new handle";

  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_FALSE(frames.empty());
  ASSERT_GE(frames.front().size(), runsLine.size());
  EXPECT_EQ(Difference(Bytes(frames.front().begin(), frames.front().begin() + 6), runsLine), "")
      << "the first frame the probe got after it came back is not the run's SetLine";
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][1], 0x04) << "frame " << i << " after the comeback is not Data";
  }
  const kitsim::Line line = sim().LineSettings(probe);
  EXPECT_TRUE(line.set);
  EXPECT_EQ(line.divisor, 1562);
  EXPECT_EQ(line.flags, 0x13);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProbeComesBackTest,
                         ::testing::Values(Comeback{"replugged", true, false},
                                           Comeback{"reopenedByAWrite", false, false},
                                           Comeback{"replugAfterAChange", true, true},
                                           Comeback{"reopenAfterAChange", false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The terminal keeps typing while the probe is out: a paste of 10 KB. The
// first chunk the pump hands to the probe fails after its retries (one
// re-open of the lost device, then retries until the write deadline); from
// then on what the terminal sends is dropped at once, without a write, until
// the probe is back. Each chunk waiting out its own deadline would hold the
// window for minutes.
using UnpluggedTypingTest = WindowTest;

TEST_F(UnpluggedTypingTest, TypingWhileTheProbeIsOutDoesNotWedgeTheWindow) {
  PauseSleeper sleeper;
  ReopenTrace trace;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(OpenRun());
  ExchangeBothWays(probe, 100, 200);

  sim().Unplug(probe);
  ASSERT_TRUE(Eventually([] { return LinkDevice() == 0; }));
  const Bytes typedWhileAway = Pattern(102, 10 * 1024);
  {
    Watchdog watchdog("the window's thread is stuck on writes to an unplugged probe", 60s);
    terminal().Write(typedWhileAway);
    // Back in the loop with every typed byte taken from the port.
    ASSERT_TRUE(Eventually([&] {
      return trace.attempts() >= 1 && PortInputPending() == 0 && !form().ApdComPort1.CharReady();
    })) << "the typed bytes were not all taken from the port; status line: "
        << form().Attemptingtoopenlabel->text().toStdString();
  }
  EXPECT_TRUE(probe::ProbeAway());
  EXPECT_EQ(trace.attempts(), 1) << "one re-open, then the retries alone";
  EXPECT_EQ(trace.failures(), 1) << "the probe was away, so the re-open failed";
  EXPECT_TRUE(form().Timer1->isActive());
  EXPECT_TRUE(form().CloseButton->isEnabled());

  sim().Plug(probe);
  ASSERT_TRUE(Eventually([] { return LinkDevice() != 0; })) << "the probe was not taken again";
  EXPECT_FALSE(probe::ProbeAway()) << "the re-plugged probe takes data again";
  const Bytes typed = Pattern(103, 150);
  terminal().Write(typed);
  const Bytes atTarget = TargetReceives(probe, typed.size());
  ASSERT_GE(atTarget.size(), typed.size());
  EXPECT_EQ(
      Difference(Bytes(atTarget.end() - static_cast<std::ptrdiff_t>(typed.size()), atTarget.end()),
                 typed),
      "");
  EXPECT_TRUE(IsSubsequence(
      Bytes(atTarget.begin(), atTarget.end() - static_cast<std::ptrdiff_t>(typed.size())),
      typedWhileAway));
  const Bytes sent = Pattern(104, 500);
  sim().FeedTarget(probe, sent);
  EXPECT_EQ(Difference(TerminalReceives(sent.size()), sent), "");
}

// The status line follows the probe through a run: it says the probe is out
// while it is, and "Open." again once the re-plugged probe is taken. "Close
// Port" still leaves its usual empty line, whether the probe is out or back,
// and nothing the ticks see afterwards writes over it.
struct AwayThenClose {
  const char* name;
  bool closeWhileAway;
};

void PrintTo(const AwayThenClose& row, std::ostream* out) {
  *out << row.name;
}

class StatusWhileAwayTest : public WindowTest, public ::testing::WithParamInterface<AwayThenClose> {
 protected:
  std::string Status() { return form().Attemptingtoopenlabel->text().toStdString(); }
};

TEST_P(StatusWhileAwayTest, SaysTheProbeIsOutUntilItIsTakenAgain) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(OpenRun());

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    sim().Unplug(probe);
    EXPECT_TRUE(Eventually([&] { return Status() == app::kStatusProbeAway; }))
        << "status line while the probe is out: " << Status();
    EXPECT_TRUE(form().CloseButton->isEnabled()) << "the run goes on";
    if (GetParam().closeWhileAway && cycle == 1) {
      CloseRun();
      EXPECT_EQ(Status(), "");
      sim().Plug(probe);
      RunEventsFor(50ms);
      EXPECT_EQ(Status(), "") << "a tick after the close wrote over its status";
      return;
    }
    sim().Plug(probe);
    EXPECT_TRUE(Eventually([&] { return Status() == app::kStatusOpen; }))
        << "status line once the probe is back: " << Status();
    ExchangeBothWays(probe, static_cast<std::uint32_t>(60 + cycle), 100);
  }
  CloseRun();
  EXPECT_EQ(Status(), "");
  sim().Unplug(probe);
  RunEventsFor(50ms);
  EXPECT_EQ(Status(), "") << "a probe unplugged with no run open changed the status line";
}

INSTANTIATE_TEST_SUITE_P(Closes, StatusWhileAwayTest,
                         ::testing::Values(AwayThenClose{"afterTheProbeIsBack", false},
                                           AwayThenClose{"whileTheProbeIsOut", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace faults
