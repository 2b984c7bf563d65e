// The target sends more than the receive ring holds while nothing drains it.
// The receive thread must keep reading the probe (a thread that waited for
// room would stall the probe's UART), drop what does not fit, and, once the
// pump has drained the ring, carry new bytes again in order.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/data_pump.h"
#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

using RingOverflowTest = KitTest;

TEST_F(RingOverflowTest, AFullRingDropsTheExcessAndTheReceiveThreadReadsOn) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // The flood reaches the probe at once, not at the line's pace.
  sim().SetPacing(probe, 0);
  const std::uint32_t inPipe = Describe(Design::kMakersProbe).inPipe;
  ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8));

  constexpr std::size_t kHeld = probe::ReceiveRing::kCapacity - 1;
  constexpr std::size_t kBeyond = 500'000;  // about 8,000 reads past the point of full
  const Bytes flood = Pattern(1, kHeld + kBeyond);
  sim().FeedTarget(probe, flood);

  ASSERT_TRUE(Eventually([] { return RingFill() == static_cast<std::int32_t>(kHeld); }, 120s))
      << "the ring holds " << RingFill() << " bytes";
  // The probe has nothing left to send only when every byte beyond the ring's
  // room was read off it too: its next read is waiting on the IN pipe.
  EXPECT_TRUE(sim().WaitPending(probe, inPipe, 30'000))
      << "the receive thread stopped reading when the ring was full";
  EXPECT_EQ(RingFill(), static_cast<std::int32_t>(kHeld)) << "nothing drained it meanwhile";

  // The pump drains the bytes that fit, first to last.
  MemoryPort port;
  app::DataPump pump;
  pump.Tick(port, probe::SendProbeData);
  EXPECT_EQ(Difference(port.written, Bytes(flood.begin(), flood.begin() + kHeld)), "");
  EXPECT_EQ(RingFill(), 0);

  // New bytes arrive again, and only they: the excess is gone for good.
  port.written.clear();
  const Bytes after = Pattern(2, 10'000);
  sim().FeedTarget(probe, after);
  EXPECT_TRUE(Eventually([&] {
    pump.Tick(port, probe::SendProbeData);
    return port.written.size() >= after.size();
  }));
  RunEventsFor(50ms);
  pump.Tick(port, probe::SendProbeData);
  EXPECT_EQ(Difference(port.written, after), "");
  EXPECT_TRUE(probe::ChannelOpen().load());
}

}  // namespace
}  // namespace faults
