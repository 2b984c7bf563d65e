// A probe that takes data slowly or not at all, and pipes that halt. The
// window's thread waits for the probe only within each tick's budget: a frame
// the probe did not take is kept and sent first at the next tick, never lost
// and never sent twice. A halted pipe is cleared and used again; one that
// halts again each time it is cleared ends the run, visibly.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "app/data_pump.h"
#include "app/window_texts.h"
#include "probe/channel_protocol.h"
#include "probe/pipe_transfer.h"
#include "probe/probe_channel.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

int WritesTimedOut(const std::vector<kitsim::Call>& calls, std::size_t from) {
  int timedOut = 0;
  for (std::size_t i = from; i < calls.size(); ++i) {
    timedOut += calls[i].kind == KITSIM_CALL_WRITE && calls[i].status == KIT_TIMEOUT ? 1 : 0;
  }
  return timedOut;
}

struct Slowness {
  const char* name;
  // Makes the open probe slow; the fixture's sim and the probe.
  std::function<void(const kitsim::KitSim& sim, ProbeId probe, std::uint32_t outPipe)> slow;
};

void PrintTo(const Slowness& row, std::ostream* out) {
  *out << row.name;
}

class SlowProbeTest : public KitTest, public ::testing::WithParamInterface<Slowness> {};

// Each tick waits for the probe at most once (its last write, cut to what is
// left of the budget); a paste comes through whole and in order once the
// probe takes data again.
TEST_P(SlowProbeTest, ATickWaitsForTheProbeAtMostOnceAndNothingIsLost) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  const std::uint32_t outPipe = Describe(Design::kMakersProbe).outPipe;
  ASSERT_TRUE(probe::OpenProbeChannel(1200, 'N', 8));
  GetParam().slow(sim(), probe, outPipe);
  sim().ClearRecords(probe);

  MemoryPort port;
  app::DataPump pump;
  const Bytes paste = Pattern(1, 6000);
  port.incoming.assign(paste.begin(), paste.end());
  {
    Watchdog watchdog("the pump's ticks wait for the probe for ever", 60s);
    for (int tick = 0; tick < 40; ++tick) {
      const std::size_t before = sim().Calls(probe).size();
      pump.Tick(port, probe::SendProbeData);
      const std::vector<kitsim::Call> calls = sim().Calls(probe);
      ASSERT_LE(WritesTimedOut(calls, before), 1) << "tick " << tick;
      if (calls.size() > before + 1) {
        EXPECT_EQ(WritesTimedOut(std::vector<kitsim::Call>(calls.begin(), calls.end() - 1), before),
                  0)
            << "tick " << tick << ": a write after one that waited out its time-out";
      }
    }
  }
  EXPECT_TRUE(pump.Holding()) << "the probe is still taking the paste";
  EXPECT_GT(port.incoming.size(), 0u) << "the rest waits at the port";

  sim().SetPacing(probe, 0);
  Bytes atTarget;
  ASSERT_TRUE(Eventually([&] {
    pump.Tick(port, probe::SendProbeData);
    const Bytes more = sim().TakeTargetOutput(probe);
    atTarget.insert(atTarget.end(), more.begin(), more.end());
    return atTarget.size() >= paste.size() && !pump.Holding();
  }));
  EXPECT_EQ(Difference(atTarget, paste), "");
  probe::CloseProbeChannel();
}

INSTANTIATE_TEST_SUITE_P(Probes, SlowProbeTest,
                         ::testing::Values(
                             // The UART at 1200 baud: 120 bytes a second; the probe's 1 KB buffer
                             // fills at once, then each packet waits for room.
                             Slowness{"slowLine", [](const kitsim::KitSim& sim, ProbeId probe,
                                                     std::uint32_t) { sim.SetPacing(probe, 120); }},
                             // NAKs every OUT packet until the fault runs out.
                             Slowness{"naksEveryPacket",
                                      [](const kitsim::KitSim& sim, ProbeId probe,
                                         std::uint32_t outPipe) {
                                        sim.SetPacing(probe, 0);
                                        sim.FailTransfers(probe, outPipe, 50, KIT_TIMEOUT);
                                      }}),
                         [](const auto& row) { return std::string(row.param.name); });

struct Halt {
  const char* name;
  bool in;  // the IN pipe, else the OUT pipe
  std::uint32_t mode;
};

void PrintTo(const Halt& row, std::ostream* out) {
  *out << row.name;
}

class PipeHaltTest : public KitTest, public ::testing::WithParamInterface<Halt> {};

// A pipe that halts until its halt is cleared is cleared and carries on, in
// either direction; bytes typed or sent meanwhile all arrive, in order. One
// that halts again each time it is cleared is cleared a bounded number of
// times, and then the channel reports its fault.
TEST_P(PipeHaltTest, AHaltedPipeIsClearedOrTheChannelReportsItsFault) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  const KitSimDesign design = Describe(Design::kMakersProbe);
  const std::uint32_t pipe = GetParam().in ? design.inPipe : design.outPipe;
  ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8));
  ASSERT_TRUE(sim().WaitPending(probe, design.inPipe, 30'000));
  sim().SetHalt(probe, pipe, GetParam().mode);
  sim().ClearRecords(probe);

  MemoryPort port;
  app::DataPump pump;
  const Bytes typed = Pattern(2, 500);
  const Bytes sent = Pattern(3, 500);
  if (GetParam().in) {
    // The receive thread's pending read, begun before the halt, ends; the
    // next one meets the halt.
    sim().FeedTarget(probe, Bytes{0x55});
    ASSERT_TRUE(Eventually([&] {
      pump.Tick(port, probe::SendProbeData);
      return !port.written.empty();
    }));
    port.written.clear();
    sim().FeedTarget(probe, sent);
  } else {
    port.incoming.assign(typed.begin(), typed.end());
  }

  Bytes atTarget;
  const bool done = Eventually([&] {
    pump.Tick(port, probe::SendProbeData);
    const Bytes more = sim().TakeTargetOutput(probe);
    atTarget.insert(atTarget.end(), more.begin(), more.end());
    return probe::ChannelFault() ||
           (GetParam().in ? port.written.size() >= sent.size() : atTarget.size() >= typed.size());
  });
  ASSERT_TRUE(done) << "the halted pipe stayed dead and nothing said so";
  int clears = 0;
  for (const kitsim::Call& call : sim().Calls(probe)) {
    clears += call.kind == KITSIM_CALL_RESET_PIPE && call.arg0 == pipe ? 1 : 0;
  }
  if (GetParam().mode == KITSIM_HALT_UNTIL_CLEARED) {
    EXPECT_FALSE(probe::ChannelFault());
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(Difference(GetParam().in ? port.written : atTarget, GetParam().in ? sent : typed),
              "");
  } else {
    EXPECT_TRUE(probe::ChannelFault());
    EXPECT_EQ(clears, probe::kMostStallClears) << "cleared a bounded number of times";
  }
  probe::CloseProbeChannel();
  EXPECT_FALSE(probe::ChannelFault()) << "the next run starts afresh";
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, PipeHaltTest,
    ::testing::Values(Halt{"outHaltedUntilCleared", false, KITSIM_HALT_UNTIL_CLEARED},
                      Halt{"inHaltedUntilCleared", true, KITSIM_HALT_UNTIL_CLEARED},
                      Halt{"outHaltingAgainAndAgain", false, KITSIM_HALT_ALWAYS},
                      Halt{"inHaltingAgainAndAgain", true, KITSIM_HALT_ALWAYS}),
    [](const auto& row) { return std::string(row.param.name); });

// The window does not say "Open." over a pipe that keeps halting: the run
// ends and the status line tells why.
using PipeHaltWindowTest = WindowTest;

TEST_F(PipeHaltWindowTest, APipeThatKeepsHaltingEndsTheRunVisibly) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  ASSERT_TRUE(OpenRun());
  ExchangeBothWays(probe, 4, 100);
  sim().SetHalt(probe, Describe(Design::kMakersProbe).outPipe, KITSIM_HALT_ALWAYS);
  terminal().Write(Pattern(5, 100));
  ASSERT_TRUE(Eventually([&] { return !form().ApdComPort1.Open(); })) << "the run went on";
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), app::kStatusProbeStalled);
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_TRUE(form().startbutton->isEnabled());
}

}  // namespace
}  // namespace faults
