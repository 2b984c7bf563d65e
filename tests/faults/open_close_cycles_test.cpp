// Open and close cycles, of the probe channel alone and of whole bridging runs
// through the window, leave no descriptor, thread or heap behind. Each form
// warms up first (first-use allocations, pooled thread stacks), then measures,
// runs its cycles with traffic both ways in each, and measures again.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/testing/doubles.h"
#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

// Heap that may come and go between two measurements without a leak: the
// second measurement's own lists, per-thread malloc caches, the last block of
// a queue; through the window also what Qt keeps of the run's texts. Spread
// over a long form's cycles, a leak of a few bytes a cycle stands out.
constexpr std::int64_t kChannelHeapSlack = 8 * 1024;
constexpr std::int64_t kWindowHeapSlack = 32 * 1024;

struct Cycles {
  const char* name;
  int warmUp;
  int cycles;
  bool realSleeps;  // otherwise the waits are recorded, not slept
  bool longForm;
};

void PrintTo(const Cycles& form, std::ostream* out) {
  *out << form.name;
}
std::string CyclesName(const ::testing::TestParamInfo<Cycles>& info) {
  return info.param.name;
}

// ---- The probe channel. ----

class ChannelCycleTest : public KitTest, public ::testing::WithParamInterface<Cycles> {
 protected:
  // One open with a little traffic each way, and the close. With recorded
  // waits a cycle costs about the drain's quiet read (200 ms).
  void Cycle(ProbeId probe, int cycle) {
    std::optional<platform::testing::RecordingSleeper> sleeper;
    if (!GetParam().realSleeps) sleeper.emplace();
    ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8)) << "cycle " << cycle;

    const Bytes sent = Pattern(2 * cycle, 100);
    sim().FeedTarget(probe, sent);
    Bytes received;
    ASSERT_TRUE(Eventually([&] {
      std::uint8_t byte = 0;
      while (probe::RingPop(byte)) received.push_back(byte);
      return received.size() >= sent.size();
    })) << "cycle "
        << cycle << ": " << received.size() << " bytes";
    EXPECT_EQ(Difference(received, sent), "") << "cycle " << cycle;

    const Bytes typed = Pattern(2 * cycle + 1, 40);
    probe::SendProbeData(static_cast<std::int32_t>(typed.size()), typed.data());
    EXPECT_EQ(Difference(sim().TakeTargetOutput(probe), typed), "") << "cycle " << cycle;

    probe::CloseProbeChannel();
    EXPECT_FALSE(probe::ChannelOpen().load());
    sim().ClearRecords(probe);  // the simulation's call log would grow with every cycle
  }
};

TEST_P(ChannelCycleTest, OpenAndCloseLeaveNothingBehind) {
  LANTERNWAY_SOAK_ONLY(GetParam().longForm);
  if (GetParam().realSleeps) sim().SetAttachMode(kitsim::AttachMode::kAsync);
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // Each cycle takes what it typed as soon as it was sent.
  sim().SetPacing(probe, 0);
  int cycle = 0;
  for (; cycle < GetParam().warmUp; ++cycle) ASSERT_NO_FATAL_FAILURE(Cycle(probe, cycle));
  const ResourceUse before = ResourceUse::Now();
  for (; cycle < GetParam().warmUp + GetParam().cycles; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(Cycle(probe, cycle));
  }
  ExpectFlat(before, ResourceUse::Now(), kChannelHeapSlack);
}

INSTANTIATE_TEST_SUITE_P(Forms, ChannelCycleTest,
                         ::testing::Values(Cycles{"short", 3, 30, false, false},
                                           Cycles{"realSleeps", 1, 1, true, false},
                                           Cycles{"long", 3, 1000, false, true}),
                         CyclesName);

// ---- Whole runs through the window. ----

class WindowCycleTest : public WindowTest, public ::testing::WithParamInterface<Cycles> {
 protected:
  void Cycle(ProbeId probe, int cycle) {
    std::optional<platform::testing::RecordingSleeper> sleeper;
    if (!GetParam().realSleeps) sleeper.emplace();
    ASSERT_TRUE(OpenRun()) << "cycle " << cycle << ": "
                           << form().Attemptingtoopenlabel->text().toStdString();
    ExchangeBothWays(probe, static_cast<std::uint32_t>(2 * cycle), 64);
    CloseRun();
    EXPECT_TRUE(form().startbutton->isEnabled());
    EXPECT_FALSE(form().ApdComPort1.Open());
    sim().ClearRecords(probe);
  }
};

TEST_P(WindowCycleTest, RunsOpenedAndClosedFromTheWindowLeaveNothingBehind) {
  LANTERNWAY_SOAK_ONLY(GetParam().longForm);
  if (GetParam().realSleeps) sim().SetAttachMode(kitsim::AttachMode::kAsync);
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  int cycle = 0;
  for (; cycle < GetParam().warmUp; ++cycle) ASSERT_NO_FATAL_FAILURE(Cycle(probe, cycle));
  // Measured with the event loop idle: nothing posted and not yet handled.
  RunEventsFor(100ms);
  const ResourceUse before = ResourceUse::Now();
  for (; cycle < GetParam().warmUp + GetParam().cycles; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(Cycle(probe, cycle));
  }
  RunEventsFor(100ms);
  ExpectFlat(before, ResourceUse::Now(), kWindowHeapSlack);
}

INSTANTIATE_TEST_SUITE_P(Forms, WindowCycleTest,
                         ::testing::Values(Cycles{"short", 2, 5, false, false},
                                           Cycles{"realSleeps", 1, 1, true, false},
                                           Cycles{"long", 2, 100, false, true}),
                         CyclesName);

}  // namespace
}  // namespace faults
