// The PC port vanishes in the middle of a run (the terminal's end of the pty
// pair is closed while bytes flow both ways): the port closes itself and the
// run ends as "Close Port" would end it, with the loss on the status line
// rather than "Open." over a run that moves nothing; the pump goes on ticking,
// and a new run opens on another port.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "probe/channel_protocol.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

using PcPortLossTest = WindowTest;

TEST_F(PcPortLossTest, AVanishedTerminalEndsTheRunAndLeavesTheWindowWorking) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // The target below sends faster than the line would carry.
  sim().SetPacing(probe, 0);
  ASSERT_TRUE(OpenRun());
  ExchangeBothWays(probe, 20, 200);

  // The target sends all along.
  std::atomic<bool> sending{true};
  std::thread target([&] {
    for (std::uint64_t first = 0; sending.load(); first += 64) {
      sim().FeedTarget(probe, Pattern(22, 64, first));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_FALSE(TerminalReceives(1000).empty());

  // The terminal types a burst and is gone before the pump has read it all.
  terminal().Write(Pattern(23, 2000));
  terminal().CloseMaster();
  EXPECT_TRUE(Eventually([&] { return !form().ApdComPort1.Open(); }))
      << "the port did not notice its device went away";

  // The run ends by itself: PC port, then probe channel, and the window is
  // ready for the next open.
  EXPECT_TRUE(Eventually([&] { return !probe::ChannelOpen().load(); }))
      << "the probe side stayed open behind a lost port";
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), app::kStatusPortLost);
  EXPECT_EQ(probe::TheReceiveContext().threadHandle, nullptr);
  EXPECT_TRUE(form().startbutton->isEnabled());
  EXPECT_FALSE(form().CloseButton->isEnabled());
  EXPECT_TRUE(form().PortBox->isEnabled() && form().BaudBox->isEnabled() &&
              form().BitsBox->isEnabled() && form().ParityBox->isEnabled());
  EXPECT_FALSE(form().TheBridge().PcPortOpened);

  EXPECT_TRUE(form().Timer1->isActive()) << "the pump goes on ticking";
  sending.store(false);
  target.join();
  RunEventsFor(50ms);  // a moment before the next click

  PtyPair other;
  LinkPort(7, other);
  form().PortBox->setCurrentIndex(6);
  ASSERT_TRUE(OpenRun()) << form().Attemptingtoopenlabel->text().toStdString();
  const Bytes typed = Pattern(24, 300);
  other.Write(typed);
  EXPECT_EQ(Difference(TargetReceives(probe, typed.size()), typed), "");
  const Bytes sent = Pattern(25, 300);
  sim().FeedTarget(probe, sent);
  Bytes atTerminal;
  EXPECT_TRUE(Eventually([&] {
    const Bytes more = other.Read();
    atTerminal.insert(atTerminal.end(), more.begin(), more.end());
    return atTerminal.size() >= sent.size();
  }));
  EXPECT_EQ(Difference(atTerminal, sent), "");
}

}  // namespace
}  // namespace faults
