// The simulation's threads live from WDU_Init to WDU_Uninit, never to the
// library's unload: the last WDU_Uninit ends them, and a library released
// with a driver open stays loaded until that driver is closed.

#include <gtest/gtest.h>

#include <string>

#include "tests/kit_sim/kit_sim_fixture.h"

namespace kitsim::testing {
namespace {

using KitSimLifecycleTest = KitSimTest;

TEST_F(KitSimLifecycleTest, TheLastUninitEndsEveryKitThreadAndInitWorksAgain) {
  sim_.SetAttachMode(AttachMode::kInitWaits);
  sim_.PlugNew(Design::kMakersProbe);
  const int before = SettledThreadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Recorder& one = NewRecorder();
    Recorder& two = NewRecorder();
    const KitDriverHandle first = Open(one);
    const KitDriverHandle second = Open(two);
    EXPECT_EQ(one.Attaches().size(), 1u);
    EXPECT_EQ(two.Attaches().size(), 1u);
    EXPECT_EQ(sim_.OpenDrivers(), 2u);
    EXPECT_TRUE(ThreadsBecome(before + 2)) << "a callback thread for each driver";

    Close(first);
    EXPECT_EQ(sim_.OpenDrivers(), 1u);
    EXPECT_TRUE(ThreadsBecome(before + 1));
    Close(second);
    EXPECT_EQ(sim_.OpenDrivers(), 0u);
    EXPECT_TRUE(ThreadsBecome(before)) << "a kit thread outlived the last WDU_Uninit";
  }
}

TEST_F(KitSimLifecycleTest, ALibraryReleasedWithADriverOpenStaysLoadedUntilThatDriverCloses) {
  sim_.SetAttachMode(AttachMode::kInitWaits);
  sim_.PlugNew(Design::kMakersProbe);
  const int before = SettledThreadCount();
  Recorder& recorder = NewRecorder();
  const KitDriverHandle driver = Open(recorder);
  const std::string path = copy_.libraryPath().string();

  usb::UnloadDriverLibrary();
  ASSERT_TRUE(lanternway::testing::LibraryIsLoaded(path)) << "unloaded under its open driver";
  EXPECT_TRUE(ThreadsBecome(before + 1)) << "the driver's thread goes on";

  // Bound again, it is the same simulation, and its driver closes as ever.
  ASSERT_TRUE(usb::LoadDriverLibrary(path));
  EXPECT_EQ(sim_.OpenDrivers(), 1u);
  Close(driver);
  EXPECT_TRUE(ThreadsBecome(before));
  usb::UnloadDriverLibrary();
  EXPECT_FALSE(lanternway::testing::LibraryIsLoaded(path))
      << "still loaded after its last driver closed";
}

}  // namespace
}  // namespace kitsim::testing
