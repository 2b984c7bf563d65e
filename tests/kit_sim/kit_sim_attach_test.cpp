// Discovery through the simulated kit: which probes are offered, when, on
// which thread, and what becomes of their handles.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/kit_sim/kit_sim_fixture.h"
#include "usb/probe_candidate_table.h"

namespace kitsim::testing {
namespace {

using KitSimAttachTest = KitSimTest;

// The status every call on a handle that names no live device must answer; ExpectGone and the
// many-threads test compare against it.
constexpr KitStatus kGone = 0x2000000Fu;

// Keeps the product IDs in the order the attaches were recorded, so comparing with a vector checks
// both which probes were offered and in what order.
std::vector<std::uint16_t> Products(const std::vector<Recorder::Attached>& attaches) {
  std::vector<std::uint16_t> products;
  for (const auto& attached : attaches) products.push_back(attached.info.productId);
  return products;
}

// Each device call the tests use, on every endpoint they touch, must answer kGone for `device`;
// the `std::hex` output names the failing handle.
void ExpectGone(KitDeviceHandle device) {
  std::uint8_t buffer[64] = {};
  // Starts at 99 so the check after the write can show the failed call zeroed the count rather
  // than leaving it alone.
  std::uint32_t transferred = 99;
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), kGone) << std::hex << device;
  EXPECT_EQ(usb::WDU_ResetPipe(device, 0x83), kGone) << std::hex << device;
  EXPECT_EQ(usb::WDU_Transfer(device, 0x01, KIT_DIRECTION_WRITE, 0, buffer, 64, &transferred,
                              nullptr, kShortTimeoutMs),
            kGone)
      << std::hex << device;
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(usb::WDU_Transfer(device, 0x83, KIT_DIRECTION_READ, 0, buffer, 64, &transferred,
                              nullptr, kShortTimeoutMs),
            kGone)
      << std::hex << device;
  EXPECT_EQ(usb::WDU_HaltTransfer(device, 0x83), kGone) << std::hex << device;
}

// The design numbers of kit_sim_control.h name a design each, whatever the
// order of the program's candidates or of the probe model's table.
TEST_F(KitSimAttachTest, EachDesignNumberDescribesTheCandidateItNames) {
  const struct {
    Design design;
    std::string_view candidate;
  } numbered[] = {
      {Design::kMakersProbe, "Tessaro"}, {Design::kOpenA, "KESTRA"}, {Design::kOpenB, "Voskar"}};
  // Together with the name search below, equal sizes mean every candidate has a design number and
  // none is named twice.
  ASSERT_EQ(std::size(numbered), std::size(usb::kProbeCandidates));
  for (const auto& [design, name] : numbered) {
    SCOPED_TRACE(name);
    const usb::ProbeCandidate* candidate = nullptr;
    // The last row whose name matches wins; a name found in no row leaves nullptr, which stops
    // this case.
    for (const usb::ProbeCandidate& row : usb::kProbeCandidates) {
      if (name == row.name) candidate = &row;
    }
    ASSERT_NE(candidate, nullptr);
    const KitSimDesign described = sim_.Describe(design);
    EXPECT_EQ(described.vendorId, candidate->vendorId);
    EXPECT_EQ(described.productId, candidate->productId);
    // The candidate's fields are cast to the described width, so a value that differs only in type
    // still compares equal.
    EXPECT_EQ(described.interfaceNumber, static_cast<std::uint32_t>(candidate->interfaceNumber));
    EXPECT_EQ(described.alternateSetting, static_cast<std::uint32_t>(candidate->alternateSetting));
    EXPECT_EQ(described.packetSize, static_cast<std::uint32_t>(candidate->packetSize));
    EXPECT_EQ(described.outPipe, static_cast<std::uint32_t>(candidate->outPipe));
    EXPECT_EQ(described.inPipe, static_cast<std::uint32_t>(candidate->inPipe));
  }
}

TEST_F(KitSimAttachTest, OffersPresentThenLaterProbesInPlugOrderOnTheKitThread) {
  // With kInitWaits, WDU_Init returns only after the probes already present were offered, so
  // Attaches can be read at once after Open.
  sim_.SetAttachMode(AttachMode::kInitWaits);
  const ProbeId openA = sim_.AddProbe(Design::kOpenA);
  // Added in one order and plugged in the other: the expected 0x0504 then 0x0042 shows offers
  // follow plugging, not adding, and not the match table's order either.
  const ProbeId maker = sim_.AddProbe(Design::kMakersProbe);
  // Its design is absent from the two-entry match table given to Open.
  sim_.PlugNew(Design::kOpenB);  // not in the match table
  sim_.Plug(maker);
  sim_.Plug(openA);
  Recorder& recorder = NewRecorder();
  Open(recorder, {{0x15A2, 0x0042, {}}, {0x1357, 0x0504, {}}});

  // Init waited for both present probes, offered in plug order.
  auto attaches = recorder.Attaches();
  ASSERT_EQ(Products(attaches), (std::vector<std::uint16_t>{0x0504, 0x0042}));
  EXPECT_EQ(attaches[0].info.vendorId, 0x1357);
  EXPECT_EQ(attaches[1].info.vendorId, 0x15A2);
  for (const auto& attached : attaches) {
    EXPECT_EQ(attached.info.interfaceNumber, 1u);
    EXPECT_EQ(attached.info.alternateSetting, 0u);
    // Callbacks run on the kit's own thread, never the test's, and every attach of one driver on
    // the same one.
    EXPECT_NE(attached.thread, std::this_thread::get_id());
    EXPECT_EQ(attached.thread, attaches[0].thread);
  }
  EXPECT_NE(attaches[0].device, 0u);
  EXPECT_NE(attaches[0].device, attaches[1].device);

  // Plugged later: offered on the same thread; the unmatched one never.
  sim_.PlugNew(Design::kOpenB);
  sim_.PlugNew(Design::kMakersProbe);
  // The unmatched probe was plugged first; offers come in order, so had it been offered it would
  // sit at index 2 instead of the maker's probe.
  ASSERT_TRUE(recorder.WaitAttaches(3));
  attaches = recorder.Attaches();
  EXPECT_EQ(Products(attaches), (std::vector<std::uint16_t>{0x0504, 0x0042, 0x0504}));
  EXPECT_EQ(attaches[2].thread, attaches[0].thread);
}

TEST_F(KitSimAttachTest, AsynchronousInitReturnsBeforeTheAttachCallbackDoes) {
  sim_.PlugNew(Design::kMakersProbe);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held by a shared_ptr because the lambda must be copyable for std::function and a promise is
  // not.
  auto finished = std::make_shared<std::promise<bool>>();
  std::future<bool> attachSawRelease = finished->get_future();
  Recorder& recorder = NewRecorder();
  recorder.duringAttach = [released, finished](KitDeviceHandle) {
    // An init that waited for this callback would let it time out here.
    finished->set_value(released.wait_for(std::chrono::milliseconds(kEventually)) ==
                        std::future_status::ready);
  };
  Open(recorder);
  // Released only once Open returned: an init that waited for the attach callback would make it
  // wait out kEventually and record false.
  release.set_value();
  EXPECT_TRUE(attachSawRelease.get());
}

TEST_F(KitSimAttachTest, OfferedInterfaceFollowsTheOverride) {
  const ProbeId probe = sim_.AddProbe(Design::kOpenB);
  // The override holds from the next plug; resetting it to KITSIM_DESIGN_INTERFACE below brings
  // back the design's own interface, 1.
  sim_.SetOfferedInterface(probe, 3);
  sim_.Plug(probe);
  Recorder& recorder = NewRecorder();
  Open(recorder);
  ASSERT_TRUE(recorder.WaitAttaches(1));
  sim_.Unplug(probe);
  sim_.SetOfferedInterface(probe, KITSIM_DESIGN_INTERFACE);
  sim_.Plug(probe);
  ASSERT_TRUE(recorder.WaitAttaches(2));
  EXPECT_EQ(recorder.Attaches()[0].info.interfaceNumber, 3u);
  EXPECT_EQ(recorder.Attaches()[1].info.interfaceNumber, 1u);
}

TEST_F(KitSimAttachTest, DeclinedProbeIsOfferedAgainOnlyAfterReplugAndItsHandleIsStale) {
  const ProbeId declined = sim_.PlugNew(Design::kMakersProbe);
  Recorder& recorder = NewRecorder();
  recorder.take = [](KitDeviceHandle, const KitDeviceInfo& info) {
    // Answering 0 declines the maker's probe (0x0504); every other probe is taken.
    return info.productId == 0x0504 ? 0 : 1;
  };
  Open(recorder);
  ASSERT_TRUE(recorder.WaitAttaches(1));
  // Offers come in order: had the declined probe been offered again, it would
  // come before this one.
  sim_.PlugNew(Design::kOpenA);
  ASSERT_TRUE(recorder.WaitAttaches(2));
  EXPECT_EQ(Products(recorder.Attaches()), (std::vector<std::uint16_t>{0x0504, 0x0042}));
  // A declined probe's handle is dead at once, though the probe stays plugged.
  ExpectGone(recorder.Attaches()[0].device);

  sim_.Unplug(declined);
  sim_.Plug(declined);
  ASSERT_TRUE(recorder.WaitAttaches(3));
  const auto attaches = recorder.Attaches();
  EXPECT_EQ(attaches[2].info.productId, 0x0504);
  // After replug the probe gets a fresh handle, so the stale one cannot come back to life.
  EXPECT_NE(attaches[2].device, attaches[0].device);
  EXPECT_TRUE(recorder.Detaches().empty()) << "declined probes are never detached";
}

TEST_F(KitSimAttachTest, UnplugDetachesTakenProbesOnTheKitThread) {
  const ProbeId first = sim_.PlugNew(Design::kMakersProbe);
  const ProbeId second = sim_.PlugNew(Design::kOpenA);
  Recorder& recorder = NewRecorder();
  Open(recorder);
  ASSERT_TRUE(recorder.WaitAttaches(2));
  // Unplugged in the reverse of attach order, so detaches[0] must be the second attach's device.
  sim_.Unplug(second);
  sim_.Unplug(first);
  ASSERT_TRUE(recorder.WaitDetaches(2));
  const auto attaches = recorder.Attaches();
  const auto detaches = recorder.Detaches();
  EXPECT_EQ(detaches[0].device, attaches[1].device);
  EXPECT_EQ(detaches[1].device, attaches[0].device);
  EXPECT_EQ(detaches[0].thread, attaches[0].thread);
  ExpectGone(attaches[0].device);
  ExpectGone(attaches[1].device);
}

TEST_F(KitSimAttachTest, TwoDriversEachTakeTheProbeUnderTheirOwnHandle) {
  const ProbeId probe = sim_.PlugNew(Design::kMakersProbe);
  Recorder& one = NewRecorder();
  Recorder& two = NewRecorder();
  Open(one);
  Open(two);
  ASSERT_TRUE(one.WaitAttaches(1));
  ASSERT_TRUE(two.WaitAttaches(1));
  const KitDeviceHandle oneDevice = one.Attaches()[0].device;
  const KitDeviceHandle twoDevice = two.Attaches()[0].device;
  EXPECT_NE(oneDevice, twoDevice);
  // Each driver has its own kit thread, and both handles reach the same simulated probe, so it
  // records two calls.
  EXPECT_NE(one.Attaches()[0].thread, two.Attaches()[0].thread);
  EXPECT_EQ(usb::WDU_SetInterface(oneDevice, 1, 0), KIT_SUCCESS);
  EXPECT_EQ(usb::WDU_SetInterface(twoDevice, 1, 0), KIT_SUCCESS);
  EXPECT_EQ(sim_.Calls(probe).size(), 2u);

  sim_.Unplug(probe);
  ASSERT_TRUE(one.WaitDetaches(1));
  ASSERT_TRUE(two.WaitDetaches(1));
  EXPECT_EQ(one.Detaches()[0].device, oneDevice);
  EXPECT_EQ(two.Detaches()[0].device, twoDevice);
}

TEST_F(KitSimAttachTest, StaleAndUnknownHandlesAnswerDeviceGone) {
  const ProbeId unplugged = sim_.PlugNew(Design::kMakersProbe);
  sim_.PlugNew(Design::kMakersProbe);
  Recorder& kept = NewRecorder();
  Recorder& closed = NewRecorder();
  const KitDriverHandle keptDriver = Open(kept);
  const KitDriverHandle closedDriver = Open(closed);
  ASSERT_TRUE(kept.WaitAttaches(2));
  ASSERT_TRUE(closed.WaitAttaches(2));
  const KitDeviceHandle live = kept.Attaches()[1].device;

  sim_.Unplug(unplugged);
  ASSERT_TRUE(kept.WaitDetaches(1));
  // Close also drops the handle from the fixture's list, so TearDown does not uninit it a third
  // time.
  Close(closedDriver);
  usb::WDU_Uninit(closedDriver);  // twice: ignored
  usb::WDU_Uninit(0x12345678u);   // never handed out: ignored

  // Covers handles of a closed driver, whether or not the probe is still plugged, plain constants,
  // near misses of a live handle, and a driver handle passed as a device.
  const struct {
    const char* how;
    KitDeviceHandle device;
  } cases[] = {
      {"unplugged", kept.Attaches()[0].device},
      {"driver closed, probe unplugged", closed.Attaches()[0].device},
      {"driver closed, probe still plugged", closed.Attaches()[1].device},
      {"zero", 0},
      {"one", 1},
      {"all ones", 0xFFFFFFFFu},
      {"live handle of another generation", live ^ 0x00010000u},
      {"live handle of the next slot", live + 1},
      {"a driver handle", keptDriver},
  };
  for (const auto& stale : cases) {
    SCOPED_TRACE(stale.how);
    ExpectGone(stale.device);
  }
  // The driver left open still works.
  EXPECT_EQ(usb::WDU_SetInterface(live, 1, 0), KIT_SUCCESS);
}

TEST_F(KitSimAttachTest, PlugAndUnplugFromManyThreadsPairsEveryAttachWithOneDetach) {
  Recorder& recorder = NewRecorder();
  recorder.duringAttach = [](KitDeviceHandle device) {
    // A real attach captures the interface; the probe may be gone already.
    const KitStatus status = usb::WDU_SetInterface(device, 1, 0);
    // The plugging threads may unplug the probe before this call, so kGone is as acceptable as
    // success.
    EXPECT_TRUE(status == KIT_SUCCESS || status == kGone) << std::hex << status;
  };
  Open(recorder);
  std::vector<std::thread> pluggers;
  // Two threads share kOpenA, so two probes of the same design plug and unplug at once.
  for (Design design : {Design::kMakersProbe, Design::kOpenA, Design::kOpenB, Design::kOpenA}) {
    pluggers.emplace_back([this, design] {
      const ProbeId probe = sim_.AddProbe(design);
      for (int round = 0; round < 25; ++round) {
        sim_.Plug(probe);
        sim_.Unplug(probe);
      }
      // Each probe is left plugged before Remove, so removing a plugged probe must also detach it.
      sim_.Plug(probe);
      sim_.Remove(probe);
    });
  }
  for (auto& plugger : pluggers) plugger.join();

  // Offers go in order, so once this one arrived every earlier one is done.
  const std::size_t before = recorder.Attaches().size();
  const ProbeId last = sim_.PlugNew(Design::kMakersProbe);
  ASSERT_TRUE(recorder.WaitAttaches(before + 1));
  sim_.Unplug(last);
  // Counted after the last attach arrived, so the wait covers every handle, the last one included.
  const std::size_t attached = recorder.Attaches().size();
  ASSERT_TRUE(recorder.WaitDetaches(attached));

  std::multiset<KitDeviceHandle> attachedDevices;
  for (const auto& attach : recorder.Attaches()) attachedDevices.insert(attach.device);
  std::multiset<KitDeviceHandle> detachedDevices;
  for (const auto& detach : recorder.Detaches()) detachedDevices.insert(detach.device);
  // Multisets keep duplicates: each handle must be detached exactly as often as it was attached,
  // whatever the order.
  EXPECT_EQ(detachedDevices, attachedDevices);
}

}  // namespace
}  // namespace kitsim::testing
