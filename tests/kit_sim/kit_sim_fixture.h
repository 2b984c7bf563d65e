#pragma once

// What the simulated-kit suites share: a fresh copy of the library bound
// through the program's binding, a recorder for the attach and detach
// callbacks, and drivers that are closed again after each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"
#include "usb/probe_candidate_table.h"

namespace kitsim::testing {

// Long enough for a sanitizer build under load, never waited out on success.
inline constexpr std::uint32_t kEventually = 5000;
// Waited out on purpose.
inline constexpr std::uint32_t kShortTimeoutMs = 50;

// A match for each of the program's candidates.
inline const std::vector<KitMatchEntry> kEveryDesign = [] {
  std::vector<KitMatchEntry> matches;
  for (const usb::ProbeCandidate& candidate : usb::kProbeCandidates) {
    matches.push_back({static_cast<std::uint16_t>(candidate.vendorId),
                       static_cast<std::uint16_t>(candidate.productId),
                       {}});
  }
  return matches;
}();

// The threads of this process. A sanitizer's runtime starts a thread of its
// own with the first thread the program starts; one is started and joined
// first, so that it is counted from the start.
inline int ThreadCount() {
  std::thread([] {}).join();
  return lanternway::testing::ProcessThreadCount();
}

// The threads of this process once those that were ending are gone.
inline int SettledThreadCount() {
  int fewest = ThreadCount();
  for (int look = 0; look < 20; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fewest = std::min(fewest, ThreadCount());
  }
  return fewest;
}

// Whether the process comes to hold `count` threads. A joined thread may
// still be listed for a moment while the kernel ends it.
inline ::testing::AssertionResult ThreadsBecome(int count) {
  int now = ThreadCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventually);
  while (now != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ThreadCount();
  }
  if (now == count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << now << " threads, not " << count;
}

// Records the callbacks of one driver. `take` is what attach answers;
// `duringAttach` runs inside the attach callback, after it was recorded.
class Recorder {
 public:
  struct Attached {
    KitDeviceHandle device;
    KitDeviceInfo info;
    std::thread::id thread;
  };
  struct Detached {
    KitDeviceHandle device;
    std::thread::id thread;
  };

  std::function<std::int32_t(KitDeviceHandle device, const KitDeviceInfo& info)> take =
      [](KitDeviceHandle, const KitDeviceInfo&) { return 1; };
  std::function<void(KitDeviceHandle device)> duringAttach;

  KitEventTable Events() { return KitEventTable{&OnAttach, &OnDetach, nullptr, this}; }

  std::vector<Attached> Attaches() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<Detached> Detaches() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  bool WaitAttaches(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kEventually),
                             [&] { return attached_.size() >= count; });
  }
  bool WaitDetaches(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kEventually),
                             [&] { return detached_.size() >= count; });
  }

 private:
  static std::int32_t OnAttach(KitDeviceHandle device, const KitDeviceInfo* info, void* self) {
    auto& recorder = *static_cast<Recorder*>(self);
    {
      std::lock_guard lock(recorder.mutex_);
      recorder.attached_.push_back({device, *info, std::this_thread::get_id()});
      recorder.changed_.notify_all();
    }
    if (recorder.duringAttach) {
      recorder.duringAttach(device);
    }
    return recorder.take(device, *info);
  }
  static void OnDetach(KitDeviceHandle device, void* self) {
    auto& recorder = *static_cast<Recorder*>(self);
    std::lock_guard lock(recorder.mutex_);
    recorder.detached_.push_back({device, std::this_thread::get_id()});
    recorder.changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Attached> attached_;
  std::vector<Detached> detached_;
};

class KitSimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (KitDriverHandle driver : drivers_) {
      usb::WDU_Uninit(driver);
    }
  }

  // WDU_Init through the program's binding; closed again in TearDown.
  KitDriverHandle Open(Recorder& recorder,
                       const std::vector<KitMatchEntry>& matches = kEveryDesign) {
    KitDriverHandle driver = 0;
    const KitEventTable events = recorder.Events();
    EXPECT_EQ(usb::WDU_Init(&driver, matches.data(), static_cast<std::uint32_t>(matches.size()),
                            &events, KIT_INIT_OPTIONS_DEFAULT),
              KIT_SUCCESS);
    EXPECT_NE(driver, 0u);
    drivers_.push_back(driver);
    return driver;
  }
  void Close(KitDriverHandle driver) {
    usb::WDU_Uninit(driver);
    std::erase(drivers_, driver);
  }
  // A recorder that outlives the test body: a driver's callbacks may still
  // run until TearDown closes it.
  Recorder& NewRecorder() { return recorders_.emplace_back(); }

  KitSimCopy copy_;
  const KitSim& sim_ = copy_.sim();

 private:
  std::list<Recorder> recorders_;
  std::vector<KitDriverHandle> drivers_;
};

}  // namespace kitsim::testing
