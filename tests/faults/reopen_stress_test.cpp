// The receive thread, the pump and re-opens of a lost device, all at once.
// The target sends without pause while the pump, on this thread as on the
// window's, empties the ring to the PC port and hands the terminal's bytes to
// the probe; now and then such a write meets a device that went away, which
// re-opens the probe by its tag (closing and opening the kit's layer) while
// the receive thread reads. Meant for the ThreadSanitizer build, where the
// checker must stay silent; in every build both streams must come through
// whole and in order, since a re-open loses nothing on either pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "app/data_pump.h"
#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

constexpr std::uint32_t kTargetStream = 7;
constexpr std::uint32_t kTerminalStream = 8;

struct Stress {
  const char* name;
  std::chrono::seconds length;
  bool longForm;
};

void PrintTo(const Stress& form, std::ostream* out) {
  *out << form.name;
}

class ReopenStressTest : public KitTest, public ::testing::WithParamInterface<Stress> {};

TEST_P(ReopenStressTest, ReceivePumpAndReopensRunTogetherWithoutLoss) {
  LANTERNWAY_SOAK_ONLY(GetParam().longForm);
  PauseSleeper sleeper;
  ReopenTrace trace;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  const std::uint32_t outPipe = Describe(Design::kMakersProbe).outPipe;
  ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8));

  // The target: 64 bytes a millisecond, about twice a 115200 baud line, so
  // its UART is not held to the line's pace.
  sim().SetPacing(probe, 0);
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> fed{0};
  std::thread target([&] {
    while (sending.load()) {
      const std::uint64_t first = fed.load();
      sim().FeedTarget(probe, Pattern(kTargetStream, 64, first));
      fed.store(first + 64);
      std::this_thread::sleep_for(1ms);
    }
  });

  MemoryPort port;
  app::DataPump pump;
  std::uint64_t typed = 0;     // terminal bytes offered to the pump
  std::uint64_t atTarget = 0;  // of them, arrived at the target in order
  std::uint64_t atPort = 0;    // target bytes arrived at the port in order
  bool inOrder = true;
  int injected = 0;
  auto check = [&] {
    for (const std::uint8_t byte : sim().TakeTargetOutput(probe)) {
      inOrder = inOrder && byte == PatternByte(kTerminalStream, atTarget);
      ++atTarget;
    }
    for (const std::uint8_t byte : port.written) {
      inOrder = inOrder && byte == PatternByte(kTargetStream, atPort);
      ++atPort;
    }
    port.written.clear();
  };

  const auto end = std::chrono::steady_clock::now() + GetParam().length;
  for (int tick = 0; std::chrono::steady_clock::now() < end && inOrder; ++tick) {
    if (tick % 4 == 0) {
      const std::size_t count = 1 + static_cast<std::size_t>(tick / 4) % 100;
      for (const std::uint8_t byte : Pattern(kTerminalStream, count, typed)) {
        port.incoming.push_back(byte);
      }
      typed += count;
      if (tick % 40 == 0) {
        sim().FailTransfers(probe, outPipe, 1, KIT_DEVICE_GONE);
        ++injected;
      }
    }
    pump.Tick(port, probe::SendProbeData);
    check();
    if (tick % 64 == 0) sim().ClearRecords(probe);  // the call log grows with every write
    std::this_thread::sleep_for(1ms);
  }
  sending.store(false);
  target.join();

  // Whatever is still on its way comes through.
  const bool drained = Eventually([&] {
    pump.Tick(port, probe::SendProbeData);
    check();
    return !inOrder || (atPort == fed.load() && atTarget == typed);
  });
  EXPECT_TRUE(inOrder) << "a byte came lost, doubled or out of order: " << atPort
                       << " target bytes and " << atTarget << " terminal bytes checked";
  EXPECT_TRUE(drained) << atPort << " of " << fed.load() << " target bytes, " << atTarget << " of "
                       << typed << " terminal bytes";
  EXPECT_GT(injected, 0);
  EXPECT_EQ(trace.attempts(), injected) << "every lost device was re-opened";
  EXPECT_EQ(trace.successes(), injected);
  EXPECT_TRUE(probe::ChannelOpen().load());
}

INSTANTIATE_TEST_SUITE_P(Forms, ReopenStressTest,
                         ::testing::Values(Stress{"short", 8s, false}, Stress{"long", 60s, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace faults
