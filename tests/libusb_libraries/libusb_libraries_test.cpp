// The libusb driver and debugger libraries as Windows loads them, through the
// program's own bindings, on a host without probes (wine has no USB devices):
// they bind every name, watch and enumerate without finding anything, and no
// thread of theirs outlives the call that ends it, nor holds up the unload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/dynamic_library.h"
#include "recovery/debugger_library.h"
#include "tests/support/host_process.h"
#include "usb/driver_library.h"

namespace {

using lanternway::testing::LibraryIsLoaded;
using lanternway::testing::ProcessThreadCount;

// Whether the process comes to hold `count` threads within a few seconds: an
// ended thread may be listed for a moment longer.
::testing::AssertionResult ThreadsBecome(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int now = ProcessThreadCount();
  while (now != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ProcessThreadCount();
  }
  if (now == count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << now << " threads, not " << count;
}

std::int32_t Attach(KitDeviceHandle, const KitDeviceInfo*, void* userData) {
  ++*static_cast<int*>(userData);
  return 0;
}

constexpr KitMatchEntry kEveryDesign[] = {
    {0x1357, 0x0504, {}}, {0x15A2, 0x0042, {}}, {0x15A2, 0x0058, {}}};

class KitLibusbTest : public ::testing::Test {
 protected:
  void TearDown() override { usb::UnloadDriverLibrary(); }

  KitDriverHandle Open() {
    KitEventTable events{&Attach, nullptr, nullptr, &attaches_};
    KitDriverHandle driver = 0;
    EXPECT_EQ(usb::WDU_Init(&driver, kEveryDesign, 3, &events, KIT_INIT_OPTIONS_DEFAULT), 0u);
    EXPECT_NE(driver, 0u);
    return driver;
  }

  int attaches_ = 0;
};

TEST_F(KitLibusbTest, BindsWatchesByPollingAndEndsItsThreadAtUninit) {
  const int before = ProcessThreadCount();
  ASSERT_TRUE(usb::LoadDriverLibrary(KIT_LIBUSB_FILE));
  EXPECT_NE(usb::Stat2Str(0x20000015), nullptr);
  const KitDriverHandle driver = Open();
  EXPECT_GT(ProcessThreadCount(), before) << "the watch runs on a thread of its own";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two rounds of polling
  EXPECT_EQ(attaches_, 0) << "no probe here";
  usb::WDU_Uninit(driver);
  EXPECT_TRUE(ThreadsBecome(before)) << "a thread outlived WDU_Uninit";
  usb::UnloadDriverLibrary();
  EXPECT_FALSE(LibraryIsLoaded(KIT_LIBUSB_FILE));
}

TEST_F(KitLibusbTest, ALibraryReleasedWithADriverOpenStaysLoadedUntilThatDriverCloses) {
  const int before = ProcessThreadCount();
  ASSERT_TRUE(usb::LoadDriverLibrary(KIT_LIBUSB_FILE));
  const KitDriverHandle driver = Open();
  usb::UnloadDriverLibrary();
  ASSERT_TRUE(LibraryIsLoaded(KIT_LIBUSB_FILE)) << "unloaded under its open driver's thread";

  ASSERT_TRUE(usb::LoadDriverLibrary(KIT_LIBUSB_FILE));
  usb::WDU_Uninit(driver);
  EXPECT_TRUE(ThreadsBecome(before));
  usb::UnloadDriverLibrary();
  EXPECT_FALSE(LibraryIsLoaded(KIT_LIBUSB_FILE)) << "still loaded after its driver closed";
}

TEST(DebuggerLibusbTest, BindsEnumeratesNothingAndUnloadsWithoutAThreadLeft) {
  const int before = ProcessThreadCount();
  ASSERT_TRUE(recovery::Do_Load_Library(DEBUGGER_LIBUSB_FILE));
  recovery::DebuggerLibrary& library = recovery::TheDebuggerLibrary();
  ASSERT_TRUE(library.bindingOk);
  EXPECT_EQ(library.reenumerate_all_port_types(), 0);
  EXPECT_EQ(library.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 0u);
  EXPECT_EQ(library.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_EQ(library.close_port(), -1) << "no port is open";
  recovery::Do_Unload_Library();
  EXPECT_FALSE(LibraryIsLoaded(DEBUGGER_LIBUSB_FILE));
  EXPECT_TRUE(ThreadsBecome(before)) << "a thread of the enumeration was left";
}

}  // namespace
