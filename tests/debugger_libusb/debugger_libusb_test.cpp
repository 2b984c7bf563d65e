// The libusb debugger library against emulated probes: umockdev builds the
// sysfs and /dev of probes.umockdev, and UsbfsProbes answers the usbfs
// requests libusb makes of their device nodes. Runs under umockdev-wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/debugger_sim.h"

namespace {

namespace fs = std::filesystem;
using debugger_testing::BindEntryPoints;
using debugger_testing::EntryPoints;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The devices of probes.umockdev (a format without comments), by node. Each
// has one configuration with a vendor-specific interface and two bulk
// endpoints; its product string (index 2) comes from UsbfsProbes.
constexpr char kOtherDevice[] = "/dev/bus/usb/001/004";  // the maker's id, not a probe's
constexpr char kDemo[] = "/dev/bus/usb/001/007";
constexpr char kKestra[] = "/dev/bus/usb/001/009";
constexpr char kVoskar[] = "/dev/bus/usb/002/003";
constexpr const char* kNodes[] = {kOtherDevice, kDemo, kKestra, kVoskar};

constexpr std::uint8_t kProductIndex = 2;  // iProduct in every device descriptor there

// Answers usbfs requests on umockdev's worker thread: string descriptors by
// control transfer (a device without a product string stalls them), resets,
// and records what the test checks.
class UsbfsProbes {
 public:
  UsbfsProbes() : handler_(umockdev_ioctl_base_new()) {
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&UsbfsProbes::OnIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsProbes::OnConnected), this);
  }
  ~UsbfsProbes() {
    for (Transfer& transfer : inFlight_) g_object_unref(transfer.urb);
    for (UMockdevIoctlClient* client : clients_) g_object_unref(client);
    g_object_unref(handler_);
  }
  UsbfsProbes(const UsbfsProbes&) = delete;
  UsbfsProbes& operator=(const UsbfsProbes&) = delete;

  UMockdevIoctlBase* Handler() const { return handler_; }

  void SetProduct(const std::string& node, const std::string& product) {
    std::lock_guard lock(mutex_);
    products_[node] = product;
  }
  void RefuseResets(const std::string& node, int error) {
    std::lock_guard lock(mutex_);
    resetErrors_[node] = error;
  }
  std::vector<std::string> Resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<unsigned long> Unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }
  // The device nodes open now, one entry per descriptor. A close reaches the
  // handler a little after close() returns, so this waits for `expected`.
  std::multiset<std::string> OpenNodes(const std::multiset<std::string>& expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::multiset<std::string> open;
      {
        std::lock_guard lock(mutex_);
        for (UMockdevIoctlClient* client : clients_) {
          if (umockdev_ioctl_client_get_connected(client)) {
            open.insert(umockdev_ioctl_client_get_devnode(client));
          }
        }
      }
      if (open == expected || std::chrono::steady_clock::now() > deadline) return open;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct Transfer {
    std::string node;
    UMockdevIoctlData* urb;  // the client's urb, resolved with its buffer
    std::vector<std::uint8_t> reply;
    int status;
  };

  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsProbes* self) {
    std::lock_guard lock(self->mutex_);
    self->clients_.push_back(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
  }
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsProbes* self) {
    return self->Handle(client);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const std::string node = umockdev_ioctl_client_get_devnode(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex_);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* capabilities =
            umockdev_ioctl_data_resolve(argument, 0, sizeof(std::uint32_t), nullptr);
        const std::uint32_t value =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(capabilities->data, &value, sizeof value);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(capabilities);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB:
        return Submit(node, client, argument);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(node, client, argument);
      case USBDEVFS_RESET: {
        resets_.push_back(node);
        const int error = resetErrors_.count(node) != 0 ? resetErrors_[node] : 0;
        umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
        return TRUE;
      }
      default:
        unexpected_.push_back(request);
        return FALSE;
    }
  }

  gboolean Submit(const std::string& node, UMockdevIoctlClient* client,
                  UMockdevIoctlData* argument) {
    UMockdevIoctlData* urbData =
        umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
      unexpected_.push_back(USBDEVFS_SUBMITURB);
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
    const std::uint8_t* setup = buffer->data;
    const unsigned requestType = setup[0];
    const unsigned descriptorRequest = setup[1];
    const unsigned value = setup[2] | (setup[3] << 8);
    const std::size_t length = setup[6] | (setup[7] << 8);
    g_object_unref(buffer);

    Transfer transfer{node, urbData, {}, -EPIPE};
    const std::string product = products_.count(node) != 0 ? products_[node] : "";
    if (requestType == 0x80 && descriptorRequest == 6 && (value >> 8) == 3) {
      const unsigned index = value & 0xFF;
      if (index == 0) {
        transfer.reply = {4, 3, 0x09, 0x04};  // one language, English (US)
        transfer.status = 0;
      } else if (index == kProductIndex && !product.empty()) {
        transfer.reply = {static_cast<std::uint8_t>(2 + 2 * product.size()), 3};
        for (char c : product) transfer.reply.insert(transfer.reply.end(), {std::uint8_t(c), 0});
        transfer.status = 0;
      }
    }
    if (transfer.reply.size() > length) transfer.reply.resize(length);
    inFlight_.push_back(std::move(transfer));
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  gboolean Reap(const std::string& node, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    auto at = inFlight_.begin();
    while (at != inFlight_.end() && at->node != node) ++at;
    if (at == inFlight_.end()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    Transfer transfer = std::move(*at);
    inFlight_.erase(at);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(transfer.urb->data);
    std::copy(transfer.reply.begin(), transfer.reply.end(),
              static_cast<std::uint8_t*>(urb->buffer) + 8);  // after the setup packet
    urb->actual_length = static_cast<int>(transfer.reply.size());
    urb->status = transfer.status;
    UMockdevIoctlData* reaped = umockdev_ioctl_data_resolve(argument, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(reaped, 0, transfer.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(reaped);
    g_object_unref(transfer.urb);
    return TRUE;
  }

  UMockdevIoctlBase* handler_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> products_;
  std::map<std::string, int> resetErrors_;
  std::deque<Transfer> inFlight_;
  std::vector<std::string> resets_;
  std::vector<unsigned long> unexpected_;
  std::vector<UMockdevIoctlClient*> clients_;  // every descriptor opened, referenced
};

// A testbed (empty until AddProbes), and the library copied into a program
// folder as fwrefreshunit.dll and loaded from there.
class DebuggerLibusbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_ = umockdev_testbed_new();
    ASSERT_NE(testbed_, nullptr);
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
  void TearDown() override {
    if (library_ != nullptr) platform::CloseLibrary(library_);
    EXPECT_THAT(usbfs_.Unexpected(), IsEmpty()) << "usbfs requests nobody answered";
    g_object_unref(testbed_);
    fs::remove_all(folder_);
  }

  // The devices of probes.umockdev, with product strings but for VOSKAR's.
  void AddProbes() {
    usbfs_.SetProduct(kOtherDevice, "Other device");
    usbfs_.SetProduct(kDemo, "Tessaro debug probe");
    usbfs_.SetProduct(kKestra, "Kestra open probe");
    // The handler goes on first, so that the nodes exist with it.
    for (const char* node : kNodes) Attach(node);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_file(testbed_, PROBES_UMOCKDEV, &error))
        << (error != nullptr ? error->message : "");
  }
  void Attach(const char* node) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node, usbfs_.Handler(), &error))
        << node << ": " << (error != nullptr ? error->message : "");
  }

  std::vector<std::string> Descriptions() const {
    std::vector<std::string> descriptions;
    const std::uint32_t count = api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB);
    for (std::uint32_t port = 1; port <= count; ++port) {
      descriptions.emplace_back(
          api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, static_cast<std::int32_t>(port)));
    }
    return descriptions;
  }

  UsbfsProbes usbfs_;
  UMockdevTestbed* testbed_ = nullptr;
  fs::path folder_;
  platform::LibraryHandle library_ = nullptr;
  EntryPoints api_;
};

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
  EXPECT_THAT(usbfs_.OpenNodes({}), IsEmpty()) << "reading product strings leaves nothing open";
}

TEST_F(DebuggerLibusbTest, WithoutProbesThereIsNothingToOpen) {
  EXPECT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_EQ(api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 0u);
  EXPECT_STREQ(api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1), "");
  EXPECT_EQ(api_.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_LT(api_.reset_hardware_interface(), 0);
  EXPECT_LT(api_.close_port(), 0);
}

TEST_F(DebuggerLibusbTest, ResetsTheOpenProbeAndClosesIt) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_LT(api_.reset_hardware_interface(), 0) << "no port is open yet";
  EXPECT_EQ(api_.open_port(DEBUGGER_PORT_TYPE_USB, 4), 0) << "past the last port";

  ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_THAT(usbfs_.OpenNodes({kDemo}), ElementsAre(kDemo));
  ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, 2), 0);
  EXPECT_THAT(usbfs_.OpenNodes({kKestra}), ElementsAre(kKestra)) << "one port open at a time";

  EXPECT_EQ(api_.reset_hardware_interface(), 0);
  EXPECT_THAT(usbfs_.Resets(), ElementsAre(kKestra));
  EXPECT_EQ(api_.close_port(), 0);
  EXPECT_THAT(usbfs_.OpenNodes({}), IsEmpty());
  EXPECT_LT(api_.reset_hardware_interface(), 0);
  EXPECT_LT(api_.close_port(), 0);
  EXPECT_THAT(usbfs_.Resets(), ElementsAre(kKestra)) << "nothing reset without an open port";
}

TEST_F(DebuggerLibusbTest, AResetTheProbeRefusesIsAFailure) {
  AddProbes();
  usbfs_.RefuseResets(kVoskar, EIO);
  usbfs_.RefuseResets(kDemo, ENODEV);  // gone before the reset
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  for (std::int32_t port : {1, 3}) {
    ASSERT_NE(api_.open_port(DEBUGGER_PORT_TYPE_USB, port), 0) << port;
    EXPECT_LT(api_.reset_hardware_interface(), 0) << port;
    EXPECT_EQ(api_.close_port(), 0) << port;
  }
  EXPECT_THAT(usbfs_.Resets(), ElementsAre(kDemo, kVoskar));
}

TEST_F(DebuggerLibusbTest, AReenumerationFindsAProbeConnectedSince) {
  AddProbes();
  ASSERT_EQ(api_.reenumerate_all_port_types(), 0);
  const char* first = api_.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1);
  ASSERT_STREQ(first, "Tessaro debug probe (DEMO) bus 1 device 7");

  constexpr char kSecondDemo[] = "/dev/bus/usb/001/012";
  usbfs_.SetProduct(kSecondDemo, "Tessaro debug probe");
  Attach(kSecondDemo);
  GError* error = nullptr;
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_,
                                               "P: /devices/pci0000:00/0000:00:14.0/usb1/1-6\n"
                                               "N: bus/usb/001/012\n"
                                               "E: SUBSYSTEM=usb\n"
                                               "E: DEVTYPE=usb_device\n"
                                               "E: DEVNAME=/dev/bus/usb/001/012\n"
                                               "A: busnum=1\\n\n"
                                               "A: devnum=12\\n\n"
                                               "A: bConfigurationValue=1\\n\n"
                                               "H: descriptors=12010002000000405713040500010102"
                                               "0001090212000101008032"
                                               "0904000000ff000000\n",
                                               &error))
      << (error != nullptr ? error->message : "");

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
  EXPECT_THAT(usbfs_.OpenNodes({kVoskar}), ElementsAre(kVoskar));
  platform::CloseLibrary(library_);
  library_ = nullptr;
  EXPECT_THAT(usbfs_.OpenNodes({}), IsEmpty());
}

TEST_F(DebuggerLibusbTest, TheOtherEntryPointsAnswerNotSupported) {
  AddProbes();
  std::uint8_t block[4] = {};
  EXPECT_EQ(api_.set_bdm_shift_speed(1), DEBUGGER_NOT_SUPPORTED);
  EXPECT_EQ(api_.read_data_long(0x100), 0u);
  EXPECT_EQ(api_.get_data_block(0x100, block, sizeof block), DEBUGGER_NOT_SUPPORTED);
  EXPECT_STREQ(api_.get_port_descriptor_short(DEBUGGER_PORT_TYPE_USB, 1), "");
  EXPECT_EQ(api_.special_features(0, nullptr), DEBUGGER_NOT_SUPPORTED);
  EXPECT_THAT(usbfs_.OpenNodes({}), IsEmpty());
}

}  // namespace
