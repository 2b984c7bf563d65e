// Discovery and attach of probes, with the simulated kit bound through the
// program's own binding. Sleeps are recorded rather than slept where the order
// is what matters; the simulated kit then delivers the attach callbacks of
// present probes before WDU_Init returns.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/doubles.h"
#include "support/trace_log.h"
#include "tests/support/eventually.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace {

using kitsim::Design;
using kitsim::KitSim;
using kitsim::ProbeId;
using platform::testing::RecordingSleeper;

// Every line the trace writes while Sink is installed, in order; SetUp clears it so each test sees
// only its own lines.
std::vector<std::string> gTrace;
void Sink(const char* line) {
  gTrace.emplace_back(line);
}

using testing_support::Eventually;

// Fixture for all discovery tests. TheProbeLink, CurrentProfile and CurrentKind are program-wide
// state that lasts from one test to the next, so TearDown resets them before the next test runs.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTrace.clear();
    support::Trace().sink = Sink;
    usb::TheProbeLink().reopenEnabled.store(true);
  }
  // Closes the probe, then restores the first candidate row and NoProbe. These are the values a
  // failed OpenProbe leaves (see NothingPluggedLeavesRowOneAndNoProbe), so a test that expects row
  // one gets it whatever ran before.
  void TearDown() override {
    usb::CloseProbe();
    support::Trace().sink = nullptr;
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
    usb::CurrentKind().store(usb::ProbeKind::NoProbe);
  }

  // Returns a const reference, yet the tests still call SetAttachMode, PlugNew, SetStatus and Plug
  // through it.
  const KitSim& sim() const { return copy_.sim(); }
  static const usb::ProbeLink& link() { return usb::TheProbeLink(); }

  kitsim::KitSimCopy copy_;
};

// Each discovery's sleeps are recorded, not slept.
class RecordedDiscoveryTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // Only this fixture switches to kInitWaits. DiscoveryTest tests that keep the kit's default
    // mode get their callbacks on the kit's thread after WDU_Init (see
    // ARealDiscoveryWaitsForTheCallbacksToSettle).
    sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
  }
  RecordingSleeper sleeper_;
};

TEST_F(RecordedDiscoveryTest, TheMakersProbeWinsOverAnOpenDesign) {
  // The open design is plugged first, so the maker's probe wins by its kind and not by the order
  // of plugging.
  sim().PlugNew(Design::kOpenA);
  const ProbeId maker = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(usb::OpenProbe());
  EXPECT_EQ(usb::CurrentKind().load(), usb::ProbeKind::MakerProbe);
  // 0x0504 is the product id of the first candidate row, the same row TearDown reloads.
  EXPECT_EQ(usb::CurrentProfile().productId.load(), 0x0504);
  EXPECT_NE(link().context.deviceHandle.load(), 0u);
  EXPECT_EQ(link().openedTag, "QV123456");
  EXPECT_FALSE(sim().Calls(maker).empty());
  // A search that finds a probe at once records 10, 200, 100. A search that finds nothing adds 300
  // before the final 100 (see the next test).
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{10, 200, 100}))
      << "one search that found the probe at once";
  EXPECT_TRUE(gTrace.empty());
}

TEST_F(RecordedDiscoveryTest, RowThreeIsReachedOnlyAfterRowsOneAndTwoFoundNothing) {
  sim().PlugNew(Design::kOpenB);
  ASSERT_TRUE(usb::OpenProbe());
  EXPECT_EQ(usb::CurrentKind().load(), usb::ProbeKind::OpenDesign);
  EXPECT_EQ(usb::CurrentProfile().productId.load(), 0x0058);
  EXPECT_EQ(usb::CurrentProfile().packetSize.load(), 32);
  EXPECT_EQ(usb::CurrentProfile().referenceClockHz.load(), 24'000'000);
  // Each row is tried once. Rows one and two find nothing and record the full 10, 200, 300, 100,
  // and only then does row three find the open design with the shorter sequence.
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{10, 200, 300, 100,  // row 1
                                                           10, 200, 300, 100,  // row 2
                                                           10, 200, 100}));    // row 3
}

TEST_F(RecordedDiscoveryTest, NothingPluggedLeavesRowOneAndNoProbe) {
  EXPECT_FALSE(usb::OpenProbe());
  EXPECT_EQ(usb::CurrentKind().load(), usb::ProbeKind::NoProbe);
  EXPECT_EQ(usb::CurrentProfile().productId.load(), 0x0504);
  // Three empty searches of 10 + 200 + 300 + 100 = 610 ms each, one per row, so 1830 ms in all.
  EXPECT_EQ(sleeper_.TotalMs(), 3u * 610u);
  EXPECT_NE(link().driverHandle.load(), 0u) << "the layer of the last row stays open";
}

// One way the capture check can fail: `which` picks the simulated call that answers KIT_STALL.
struct CaptureFault {
  const char* name;
  kitsim::Switch which;
  std::vector<std::uint32_t> kinds;  // the calls the probe saw, in order
};

// Names the row in test listings.
void PrintTo(const CaptureFault& row, std::ostream* out) {
  *out << row.name;
}

class CaptureFaultTest : public RecordedDiscoveryTest,
                         public ::testing::WithParamInterface<CaptureFault> {};

// A stall on the first interface selection ends the check after that single call. A stalled
// out-pipe reset still lets the in-pipe reset be made. No row reaches the final selection.
TEST_P(CaptureFaultTest, KeepsTheHandleTagAndIsNeverTaken) {
  const ProbeId probe = sim().AddProbe(Design::kMakersProbe);
  sim().SetStatus(probe, GetParam().which, KIT_STALL);
  sim().Plug(probe);
  EXPECT_FALSE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_FALSE(link().attached.load());
  EXPECT_EQ(link().context.deviceHandle.load(), 0u);
  std::vector<std::uint32_t> kinds;
  for (const kitsim::Call& call : sim().Calls(probe)) kinds.push_back(call.kind);
  EXPECT_EQ(kinds, GetParam().kinds);
}

// The lambda names each generated test after its row, e.g.
// Faults/CaptureFaultTest.KeepsTheHandleTagAndIsNeverTaken/outPipeReset.
INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureFaultTest,
    ::testing::Values(
        CaptureFault{"interfaceOne", kitsim::Switch::kCapture, {KITSIM_CALL_SET_INTERFACE}},
        CaptureFault{"outPipeReset",
                     kitsim::Switch::kResetOut,
                     {KITSIM_CALL_SET_INTERFACE, KITSIM_CALL_RESET_PIPE, KITSIM_CALL_RESET_PIPE}},
        CaptureFault{"inPipeReset",
                     kitsim::Switch::kResetIn,
                     {KITSIM_CALL_SET_INTERFACE, KITSIM_CALL_RESET_PIPE, KITSIM_CALL_RESET_PIPE}}),
    [](const auto& row) { return std::string(row.param.name); });

// The first probe gets SET_INTERFACE with 1, a pipe reset on 0x01, a pipe reset on 0x83, then the
// final SET_INTERFACE. Once the first is taken, the second, plugged later, gets no call at all.
TEST_F(RecordedDiscoveryTest, ASecondMatchingDeviceIsRefusedUntouched) {
  const ProbeId first = sim().PlugNew(Design::kMakersProbe);
  const ProbeId second = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  const std::vector<kitsim::Call> calls = sim().Calls(first);
  ASSERT_EQ(calls.size(), 4u) << "capture check and the final interface selection";
  EXPECT_EQ(calls[0].kind, KITSIM_CALL_SET_INTERFACE);
  EXPECT_EQ(calls[0].arg0, 1u);
  EXPECT_EQ(calls[1].arg0, 0x01u);
  EXPECT_EQ(calls[2].arg0, 0x83u);
  EXPECT_EQ(calls[3].kind, KITSIM_CALL_SET_INTERFACE);
  // The handle kept is the device the capture check talked to.
  EXPECT_EQ(link().context.deviceHandle.load(), calls[0].device);
  EXPECT_TRUE(sim().Calls(second).empty());
}

// The probe offers interface 2, while this design's check selects 1 (see the previous test), so it
// is refused with an empty call list.
TEST_F(RecordedDiscoveryTest, AnotherInterfaceNumberIsRefusedBeforeAnyKitCall) {
  const ProbeId probe = sim().AddProbe(Design::kMakersProbe);
  sim().SetOfferedInterface(probe, 2);
  sim().Plug(probe);
  EXPECT_FALSE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_TRUE(sim().Calls(probe).empty());
}

// A busy final selection still makes OpenProbeByTag return true. The link counts as attached,
// holds no device handle, keeps the status in attachError, and leaves the settle delay at 0 rather
// than the 1000 ms a full attach sets.
TEST_F(RecordedDiscoveryTest, AFailedFinalSelectionCountsAsAttachedWithoutADevice) {
  const ProbeId probe = sim().AddProbe(Design::kMakersProbe);
  sim().SetStatus(probe, kitsim::Switch::kFinalInterface, KIT_BUSY);
  sim().Plug(probe);
  EXPECT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_TRUE(link().attached.load());
  EXPECT_EQ(link().context.deviceHandle.load(), 0u);
  EXPECT_EQ(link().context.attachError.load(), KIT_BUSY);
  EXPECT_EQ(link().settleDelayMs.load(), 0u);
}

// Passing openedTag itself, which the open may rewrite, must still search for that same tag:
// afterwards wantedTag and openedTag both hold it.
TEST_F(RecordedDiscoveryTest, OpenByTheOpenedTagSearchesForThatTag) {
  sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  usb::ProbeLink& mutableLink = usb::TheProbeLink();
  EXPECT_TRUE(usb::OpenProbeByTag(mutableLink.openedTag));
  EXPECT_EQ(mutableLink.wantedTag, "QV123456");
  EXPECT_EQ(mutableLink.openedTag, "QV123456");
}

TEST_F(RecordedDiscoveryTest, ReleasingTheLibraryClosesTheKitsLayerWhileItIsStillBound) {
  // Held loaded by the test too, so that the simulation outlives the release
  // and can tell what was left open.
  const std::unique_ptr<void, void (*)(platform::LibraryHandle)> pin(
      platform::OpenLibrary(copy_.libraryPath().string()), platform::CloseLibrary);
  ASSERT_NE(pin, nullptr);
  sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  // The attach opened one layer in the simulation. UnbindDriverLibrary must bring that count to 0
  // and clear driverHandle and bound.
  ASSERT_EQ(sim().OpenDrivers(), 1u);

  usb::UnbindDriverLibrary();

  EXPECT_FALSE(usb::TheDriverLibrary().bound.load());
  EXPECT_EQ(link().driverHandle.load(), 0u);
  EXPECT_EQ(sim().OpenDrivers(), 0u) << "the layer was left open in the released library";
}

TEST_F(RecordedDiscoveryTest, AReplugIsTakenAgainAfterTheSettleDelay) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{10, 200, 100}))
      << "no attach callback slept during the discovery";
  // A full attach sets 1000 ms here, unlike the 0 of a failed final selection.
  EXPECT_EQ(link().settleDelayMs.load(), 1000u);
  const KitDeviceHandle before = link().context.deviceHandle.load();

  sim().Unplug(probe);
  // Unplugging clears the device handle but leaves attached set. The replug below is then taken
  // with no further OpenProbeByTag call.
  ASSERT_TRUE(Eventually([] { return link().context.deviceHandle.load() == 0; }));
  EXPECT_TRUE(link().attached.load());
  sim().Plug(probe);
  ASSERT_TRUE(Eventually([] { return link().context.deviceHandle.load() != 0; }));
  EXPECT_NE(link().context.deviceHandle.load(), before);
  // The only sleep added since the discovery is the 1000 ms settle delay read at the start of this
  // test.
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{10, 200, 100, 1000}));
}

// A sleeper that lets a transfer on another thread report a status while the
// discovery waits.
class StatusDuringWait final : public platform::Sleeper {
 public:
  explicit StatusDuringWait(KitStatus status) : status_(status) {}
  // Only the 200 ms wait writes the status, so it lands in lastStatus while the discovery waits.
  // No call sleeps for real while this sleeper is in place.
  void SleepMs(std::uint32_t milliseconds) override {
    if (milliseconds == 200) usb::TheProbeLink().lastStatus.store(status_);
  }

 private:
  KitStatus status_;
  // Member order initializes this after status_, so the sleeper is complete before it is put in
  // place of the seam's sleeper.
  platform::ScopedOverride<platform::Sleeper> override_{platform::SleeperSeam(), *this};
};

TEST_F(DiscoveryTest, AStatusWrittenDuringTheWaitIsTraced) {
  sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
  sim().PlugNew(Design::kMakersProbe);
  {
    StatusDuringWait wait(KIT_TIMEOUT);
    EXPECT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  }
  // A timeout written during the wait is traced as these two lines, yet the open still returns
  // true, with settle delay 0.
  EXPECT_EQ(gTrace,
            (std::vector<std::string>{"Timeout expired for connection with the device.",
                                      "Check that the device is connected and try again."}));
  EXPECT_EQ(link().settleDelayMs.load(), 0u);

  gTrace.clear();
  {
    StatusDuringWait wait(KIT_DEVICE_GONE);
    EXPECT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  }
  // KIT_DEVICE_GONE gives a single line that ends with Stat2Str of that status.
  ASSERT_EQ(gTrace.size(), 1u);
  EXPECT_EQ(gTrace[0], std::string("main: OsEventWait() failed on event $0: error $2000000F (\"") +
                           usb::Stat2Str(KIT_DEVICE_GONE) + "\")");
}

// Time passes only in the window thread's sleeps. The probe is plugged `atMs`
// after the kit's layer opened, and the sleep in which that falls lasts until
// its attach callback has returned.
class ProbeArrivingLate final : public platform::Sleeper {
 public:
  ProbeArrivingLate(const KitSim& sim, ProbeId probe, std::uint32_t atMs)
      : sim_(sim), probe_(probe), atMs_(atMs) {}
  void SleepMs(std::uint32_t milliseconds) override {
    // Sleeps that never count toward atMs: those on threads other than owner_, those after the
    // plug, and those before the kit's layer opened (driverHandle 0).
    if (std::this_thread::get_id() != owner_ || plugged_ ||
        usb::TheProbeLink().driverHandle.load() == 0) {
      return;
    }
    // With atMs 350 and a first search that finds nothing, the count is 200 or 210 after the 200
    // ms wait (depending on whether the 10 ms pause counted). It then reaches 500 or 510 in the
    // 300 ms wait, so the plug falls inside that wait.
    sinceInit_ += milliseconds;
    if (sinceInit_ < atMs_) return;
    plugged_ = true;
    sim_.Plug(probe_);
    // Holds the window thread in its sleep until the attach callback is done, so the discovery
    // resumes with the probe attached. The result is not checked here; the test's own checks catch
    // a missing attach.
    Eventually([] {
      const usb::ProbeLink& link = usb::TheProbeLink();
      return link.attached.load() && !link.attachInProgress.load();
    });
  }
  bool plugged() const { return plugged_; }

 private:
  const KitSim& sim_;
  ProbeId probe_;
  std::uint32_t atMs_;
  std::uint32_t sinceInit_ = 0;
  bool plugged_ = false;
  // Taken when the test thread builds the object, and by member order before override_ is put in
  // place.
  std::thread::id owner_ = std::this_thread::get_id();
  platform::ScopedOverride<platform::Sleeper> override_{platform::SleeperSeam(), *this};
};

TEST_F(DiscoveryTest, AProbeAttachingAfterTheFirstLookIsFoundByTheSecond) {
  const ProbeId probe = sim().AddProbe(Design::kMakersProbe);
  ProbeArrivingLate arrival(sim(), probe, 350);  // between the first look and the second
  EXPECT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_TRUE(arrival.plugged()) << "the discovery gave up before 350 ms had passed";
  EXPECT_NE(link().context.deviceHandle.load(), 0u);
}

// No kit mode is set and no sleeper is recorded. attachInProgress being false after the return
// shows that no attach callback was still running when the discovery ended.
TEST_F(DiscoveryTest, ARealDiscoveryWaitsForTheCallbacksToSettle) {
  sim().PlugNew(Design::kMakersProbe);  // callbacks follow WDU_Init on the kit's thread
  EXPECT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  EXPECT_NE(link().context.deviceHandle.load(), 0u);
  EXPECT_FALSE(link().attachInProgress.load());
}

}  // namespace
