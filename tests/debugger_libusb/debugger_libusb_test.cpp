// The libusb debugger library against probes emulated on emulation/usbfs's
// bus. Runs under umockdev-wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulation/usbfs/scripted_function.h"
#include "emulation/usbfs/usb_bus.h"
#include "tests/support/debugger_sim.h"

namespace {

namespace fs = std::filesystem;
using debugger_testing::BindEntryPoints;
using debugger_testing::EntryPoints;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The devices, by node. Each has one configuration with a vendor-specific
// interface and two bulk endpoints, and a product string unless said.
constexpr char kOtherDevice[] = "/dev/bus/usb/001/004";  // the maker's id, not a probe's
constexpr char kDemo[] = "/dev/bus/usb/001/007";
constexpr char kKestra[] = "/dev/bus/usb/001/009";
constexpr char kVoskar[] = "/dev/bus/usb/002/003";  // names a product string it lacks

// One emulated device: its usbfs node, where it sits on the bus (bus number, address, port), its
// vendor and product ids, and the product string it reports, empty where it has none.
struct Place {
  const char* node;
  int bus;
  int address;
  int port;
  std::uint16_t vendorId;
  std::uint16_t productId;
  const char* product;
};
// The four devices AddProbes plugs. The first shares the Demo's vendor id yet is never listed, so
// vendor id alone does not make a probe; the listings the tests expect run by bus, then by
// address.
constexpr Place kProbes[] = {
    {kOtherDevice, 1, 4, 2, 0x1357, 0x0505, "Other device"},
    {kDemo, 1, 7, 3, 0x1357, 0x0504, "Tessaro debug probe"},
    {kKestra, 1, 9, 4, 0x15A2, 0x0042, "Kestra open probe"},
    {kVoskar, 2, 3, 1, 0x15A2, 0x0058, ""},
};

// The descriptors the emulated bus serves: interface 0, alternate setting 0, class 0xFF, with
// endpoints 0x81 (IN, number 1) and 0x02 (OUT, number 2), as USB puts the direction in the
// address's top bit.
usbemu::DeviceLayout LayoutOf(const Place& place) {
  usbemu::DeviceLayout layout;
  layout.vendorId = place.vendorId;
  layout.productId = place.productId;
  layout.product = place.product;
  layout.namesMissingStrings = true;  // iProduct 2 always; asking for a missing one stalls
  layout.interfaces = {{0, 0, 0xFF, {{0x81, 64}, {0x02, 64}}}};
  return layout;
}

// A bus (empty until AddProbes), and the library copied into a program folder
// as fwrefreshunit.dll and loaded from there.
class DebuggerLibusbTest : public ::testing::Test {
 protected:
  // A random number and the suite and test names keep concurrent runs apart; the folder is emptied
  // first because copy_file fails by default when the target exists. Every entry point must bind,
  // or the api_ calls below could not be made.
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::path(::testing::TempDir()) /
              ("lanternway-" + std::to_string(std::random_device{}()) + "-" +
               std::string(test->test_suite_name()) + "-" + test->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path copy = folder_ / debugger_testing::kDebuggerLibraryName;
    fs::copy_file(DEBUGGER_LIBUSB_FILE, copy);
    library_ = platform::OpenLibrary(copy.string());
    ASSERT_NE(library_, nullptr);
    api_ = BindEntryPoints(library_);
    ASSERT_THAT(api_.missing, IsEmpty());
  }
  // The library is unloaded before the devices are checked, so requests it makes while closing
  // count too; library_ is null when a test has unloaded it already.
  void TearDown() override {
    if (library_ != nullptr) platform::CloseLibrary(library_);
    for (const auto& [node, device] : devices_) {
      EXPECT_THAT(device->UnknownRequests(), IsEmpty()) << node << ": usbfs requests unanswered";
    }
    fs::remove_all(folder_);
  }

  void AddProbes() {
    for (const Place& place : kProbes) Plug(place);
  }
  void Plug(const Place& place) {
    devices_[place.node] =
        bus_.PlugAt(LayoutOf(place), function_, place.bus, place.address, place.port);
  }
  usbemu::UsbfsDevice& Device(const char* node) { return *devices_.at(node); }

  // The nodes asked for a port reset, once for each time, refused ones too.
  std::vector<std::string> Resets() const {
    // Requests gives how many resets a device saw, and that many copies of its node are added;
    // devices_ is ordered by node, so the list is in node order, not in the order the resets
    // happened.
    std::vector<std::string> resets;
    for (const auto& [node, device] : devices_) {
      resets.insert(resets.end(), device->Requests(USBDEVFS_RESET), node);
    }
    return resets;
  }
  // The device nodes open now, one entry per descriptor. A close reaches the
  // device a little after close() returns, so this waits for `expected`.
  std::multiset<std::string> OpenNodes(const std::multiset<std::string>& expected) const {
    // Polls every 5 ms for up to 5 seconds and returns the last set seen even when it never
    // matched, so a failing expectation prints what was open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::multiset<std::string> open;
      for (const auto& [node, device] : devices_) {
        for (int i = device->OpenCount(); i > 0; --i) open.insert(node);
      }
      if (open == expected || std::chrono::steady_clock::now() > deadline) return open;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Ports are numbered 1 through the count inclusive; the count is asked once here, so a test
  // wanting a second answer asks itself.
  std::vector<std::string> Descriptions() const {
    std::vector<std::string> descriptions;
    const std::uint32_t count = api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB);
    for (std::uint32_t port = 1; port <= count; ++port) {
      descriptions.emplace_back(
          api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, static_cast<std::int32_t>(port)));
    }
    return descriptions;
  }

  usbemu::UsbBus bus_;                 // first, so that it outlives the library's handles
  usbemu::ScriptedFunction function_;  // the probes' bulk pipes, which the library never uses
  std::map<std::string, std::shared_ptr<usbemu::UsbfsDevice>> devices_;  // by node
  fs::path folder_;
  platform::LibraryHandle library_ = nullptr;
  EntryPoints api_;
};

// Three of the four devices are listed, and one without a product string is described from its
// kind in parentheses on. Only type 3 has ports; a port of 0, one past the count, negative, or of
// another type gives an empty string rather than null.
TEST_F(DebuggerLibusbTest, ListsEachProbeDesignWithItsKindInCapitals) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_THAT(Descriptions(),
              ElementsAre("Tessaro debug probe (DEMO) bus 1 device 7",
                          "Kestra open probe (KESTRA) bus 1 device 9", "(VOSKAR) bus 2 device 3"));
  EXPECT_EQ(api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 3u) << "asked again";
  for (std::int32_t type : {0, 1, 2, 4}) {
    EXPECT_EQ(api_.get_enumerated_number_of_ports(type), 0u) << "type " << type;
  }
  struct Outside {
    std::int32_t type;
    std::int32_t port;
  };
  for (const Outside outside : {Outside{3, 0}, Outside{3, 4}, Outside{3, -1}, Outside{2, 1}}) {
    const char* descriptor = api_.get_port_descriptor(outside.type, outside.port);
    ASSERT_NE(descriptor, nullptr) << outside.type << "," << outside.port;
    EXPECT_STREQ(descriptor, "") << outside.type << "," << outside.port;
  }
  EXPECT_THAT(OpenNodes({}), IsEmpty()) << "reading product strings leaves nothing open";
}

// On an empty bus open_port answers 0 for failure, and reset and close, with nothing open, answer
// a negative value.
TEST_F(DebuggerLibusbTest, WithoutProbesThereIsNothingToOpen) {
  EXPECT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_EQ(api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 0u);
  EXPECT_STREQ(api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1), "");
  EXPECT_EQ(api_.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_LT(api_.reset_hardware_interface(), 0);
  EXPECT_LT(api_.close_port(), 0);
}

// Port 4 is one past the three listed. Opening port 2 while port 1 is open leaves only the Kestra
// node open, and the reset reaches that probe; after close_port, nothing more is reset.
TEST_F(DebuggerLibusbTest, ResetsTheOpenProbeAndClosesIt) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_LT(api_.reset_hardware_interface(), 0) << "no port is open yet";
  EXPECT_EQ(api_.open_port(DEBUGGER_PORT_TYPE_USB, 4), 0) << "past the last port";

  ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_THAT(OpenNodes({kDemo}), ElementsAre(kDemo));
  ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, 2), 0);
  EXPECT_THAT(OpenNodes({kKestra}), ElementsAre(kKestra)) << "one port open at a time";

  EXPECT_EQ(api_.reset_hardware_interface(), 0);
  EXPECT_THAT(Resets(), ElementsAre(kKestra));
  EXPECT_EQ(api_.close_port(), 0);
  EXPECT_THAT(OpenNodes({}), IsEmpty());
  EXPECT_LT(api_.reset_hardware_interface(), 0);
  EXPECT_LT(api_.close_port(), 0);
  EXPECT_THAT(Resets(), ElementsAre(kKestra)) << "nothing reset without an open port";
}

// Ports 1 and 3 are the Demo and the Voskar; each refuses its reset with its own errno, both count
// as failures, yet each port still closes normally.
TEST_F(DebuggerLibusbTest, AResetTheProbeRefusesIsAFailure) {
  AddProbes();
  Device(kVoskar).FailNextRequest(USBDEVFS_RESET, EIO);
  Device(kDemo).FailNextRequest(USBDEVFS_RESET, ENODEV);  // gone before the reset
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  for (std::int32_t port : {1, 3}) {
    ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, port), 0) << port;
    EXPECT_LT(api_.reset_hardware_interface(), 0) << port;
    EXPECT_EQ(api_.close_port(), 0) << port;
  }
  EXPECT_THAT(Resets(), ElementsAre(kDemo, kVoskar));
}

TEST_F(DebuggerLibusbTest, AReenumerationFindsAProbeConnectedSince) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  const char* first = api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1);
  ASSERT_STREQ(first, "Tessaro debug probe (DEMO) bus 1 device 7");

  // A second Demo at bus 1, address 12 appears only after the next re-enumeration, between the
  // Kestra and the bus 2 device.
  Plug({"/dev/bus/usb/001/012", 1, 12, 6, 0x1357, 0x0504, "Tessaro debug probe"});

  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_THAT(Descriptions(),
              ElementsAre("Tessaro debug probe (DEMO) bus 1 device 7",
                          "Kestra open probe (KESTRA) bus 1 device 9",
                          "Tessaro debug probe (DEMO) bus 1 device 12", "(VOSKAR) bus 2 device 3"));
}

TEST_F(DebuggerLibusbTest, UnloadingClosesAPortLeftOpen) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, 3), 0);
  EXPECT_THAT(OpenNodes({kVoskar}), ElementsAre(kVoskar));
  platform::CloseLibrary(library_);
  library_ = nullptr;
  EXPECT_THAT(OpenNodes({}), IsEmpty());
}

TEST_F(DebuggerLibusbTest, TheOtherEntryPointsAnswerNotSupported) {
  // With no re-enumeration no port exists; these entry points answer without opening any device,
  // read_data_long with 0 and the short descriptor with an empty string.
  AddProbes();
  std::uint8_t block[4] = {};
  EXPECT_EQ(api_.set_bdm_shift_speed(1), DEBUGGER_NOT_SUPPORTED);
  EXPECT_EQ(api_.read_data_long(0x100), 0u);
  EXPECT_EQ(api_.get_data_block(0x100, block, sizeof block), DEBUGGER_NOT_SUPPORTED);
  EXPECT_STREQ(api_.get_port_descriptor_short(DEBUGGER_PORT_TYPE_USB, 1), "");
  EXPECT_EQ(api_.special_features(0, nullptr), DEBUGGER_NOT_SUPPORTED);
  EXPECT_THAT(OpenNodes({}), IsEmpty());
}

}  // namespace
