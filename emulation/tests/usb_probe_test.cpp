// The emulated probe driven through plain libusb, the way the program's
// libraries drive a real one: descriptors and strings, the channel protocol on
// the serial-capture pipes, a port reset, pulling the probe out and plugging
// it back in, and the libusb debugger library finding and resetting it. Runs
// under umockdev-wrapper.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "emulation/usb-probe/emulated_probe.h"
#include "tests/support/debugger_sim.h"
#include "tests/support/eventually.h"

namespace {

using probemodel::ProbeDesign;
using testing_support::Eventually;
using usbprobe::EmulatedProbe;
using Packet = std::vector<std::uint8_t>;

// Long enough for a sanitizer build under load, never waited out on success.
constexpr unsigned kTimeoutMs = 10'000;
// Waited out on purpose, when nothing must arrive.
constexpr unsigned kQuietMs = 300;
constexpr std::uint8_t kFaultyStatus = 0xA2;

// Every event line the probe reported.
class Events {
 public:
  usbprobe::Reporter Reporter() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A command frame as the program writes it: padded with zeros to the packet.
Packet Frame(const ProbeDesign& design, std::vector<std::uint8_t> head) {
  head.resize(design.packetSize, 0);
  return head;
}
Packet SetLine(const ProbeDesign& design, std::uint32_t baud) {
  const auto divisor = static_cast<std::uint16_t>(design.referenceClockHz / 16 / baud);
  return Frame(design, {0xAA, 5, 0, static_cast<std::uint8_t>(divisor >> 8u),
                        static_cast<std::uint8_t>(divisor & 0xFFu), 0x00});
}
Packet StatusQuery(const ProbeDesign& design) {
  return Frame(design, {0xAA, 2});
}
Packet Data(const ProbeDesign& design, const std::string& bytes) {
  Packet frame{0xAA, 4, static_cast<std::uint8_t>(bytes.size())};
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return Frame(design, frame);
}

std::string Name(const ::testing::TestParamInfo<const ProbeDesign*>& info) {
  return info.param->name;
}

// One probe of the design, plugged in, and a libusb context to reach it.
class UsbProbeTest : public ::testing::TestWithParam<const ProbeDesign*> {
 protected:
  void SetUp() override {
    probe_ = std::make_unique<EmulatedProbe>(design(), events_.Reporter());
    probe_->Plug();
    ASSERT_EQ(libusb_init(&context_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    libusb_exit(context_);
    probe_.reset();
  }

  const ProbeDesign& design() const { return *GetParam(); }

  // The addresses of the devices with the design's ids that libusb lists.
  std::vector<int> Listed() const {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    std::vector<int> addresses;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
          descriptor.idVendor == design().vendorId && descriptor.idProduct == design().productId) {
        addresses.push_back(libusb_get_device_address(list[i]));
      }
    }
    libusb_free_device_list(list, 1);
    return addresses;
  }

  // Opens the probe and claims the serial-capture interface, as the kit does.
  void Open() {
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = libusb_open_device_with_vid_pid(context_, design().vendorId, design().productId);
    ASSERT_NE(handle_, nullptr);
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    ASSERT_EQ(libusb_claim_interface(handle_, design().interfaceNumber), 0);
    ASSERT_EQ(libusb_set_interface_alt_setting(handle_, design().interfaceNumber,
                                               design().alternateSetting),
              0);
    ASSERT_EQ(libusb_clear_halt(handle_, design().inPipe), 0);
  }

  void Write(const Packet& frame) {
    int written = 0;
    ASSERT_EQ(
        libusb_bulk_transfer(handle_, design().outPipe, const_cast<std::uint8_t*>(frame.data()),
                             static_cast<int>(frame.size()), &written, kTimeoutMs),
        0);
    EXPECT_EQ(written, static_cast<int>(frame.size()));
  }

  // One IN packet; empty when none came within `timeoutMs`.
  Packet Read(unsigned timeoutMs = kTimeoutMs) {
    Packet packet(design().packetSize);
    int read = 0;
    const int result = libusb_bulk_transfer(handle_, design().inPipe, packet.data(),
                                            static_cast<int>(packet.size()), &read, timeoutMs);
    if (result == LIBUSB_ERROR_TIMEOUT) return {};
    EXPECT_EQ(result, 0);
    packet.resize(static_cast<std::size_t>(read));
    return packet;
  }

  // The status byte of the reply to a status query.
  int QueryStatus() {
    Write(StatusQuery(design()));
    const Packet reply = Read();
    if (reply.size() != design().packetSize || reply[1] != probemodel::kReplyHeader) return -1;
    return reply[0];
  }

  Events events_;
  std::unique_ptr<EmulatedProbe> probe_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

TEST_P(UsbProbeTest, DescribesItselfAsItsDesign) {
  ASSERT_THAT(Listed(), ::testing::ElementsAre(probe_->address()));
  Open();
  libusb_device* device = libusb_get_device(handle_);
  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
  EXPECT_EQ(descriptor.bcdUSB, 0x0200);
  EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_FULL);
  const auto text = [&](std::uint8_t index) {
    unsigned char buffer[256] = {};
    const int length = libusb_get_string_descriptor_ascii(handle_, index, buffer, sizeof buffer);
    return length > 0
               ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length))
               : std::string("<none>");
  };
  EXPECT_EQ(text(descriptor.iManufacturer), design().manufacturer);
  EXPECT_EQ(text(descriptor.iProduct), design().product);
  EXPECT_EQ(text(descriptor.iSerialNumber), design().serialNumber);

  // The same over USBDEVFS_CONTROL, as a tool without libusb asks.
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node;
  std::uint8_t product[255] = {};
  usbdevfs_ctrltransfer request{};
  request.bRequestType = LIBUSB_ENDPOINT_IN;
  request.bRequest = LIBUSB_REQUEST_GET_DESCRIPTOR;
  request.wValue = static_cast<std::uint16_t>(LIBUSB_DT_STRING << 8 | descriptor.iProduct);
  request.wIndex = 0x0409;
  request.wLength = sizeof product;
  request.timeout = kTimeoutMs;
  request.data = product;
  const int length = ioctl(fd, USBDEVFS_CONTROL, &request);
  close(fd);
  ASSERT_EQ(length, 2 + 2 * static_cast<int>(std::strlen(design().product)));
  EXPECT_EQ(product[2], design().product[0]);

  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  const libusb_interface_descriptor& debug = config->interface[0].altsetting[0];
  const libusb_interface_descriptor& serial = config->interface[1].altsetting[0];
  EXPECT_EQ(debug.bInterfaceNumber, 0);
  EXPECT_EQ(serial.bInterfaceNumber, design().interfaceNumber);
  ASSERT_EQ(serial.bNumEndpoints, 2);
  EXPECT_EQ(serial.endpoint[0].bEndpointAddress, design().outPipe);
  EXPECT_EQ(serial.endpoint[1].bEndpointAddress, design().inPipe);
  for (const libusb_endpoint_descriptor& endpoint : {serial.endpoint[0], serial.endpoint[1]}) {
    EXPECT_EQ(endpoint.wMaxPacketSize, design().packetSize);
    EXPECT_EQ(endpoint.bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
  }
  ASSERT_EQ(debug.bNumEndpoints, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(debug.endpoint[i].bEndpointAddress, design().outPipe);
    EXPECT_NE(debug.endpoint[i].bEndpointAddress, design().inPipe);
  }
  libusb_free_config_descriptor(config);
}

TEST_P(UsbProbeTest, AnswersStatusQueriesAndEchoesThroughTheTarget) {
  Open();
  Write(SetLine(design(), 115'200));
  EXPECT_TRUE(events_.Has("SetLine: divisor")) << events_.All();
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus);

  const std::string sent = "echo me 0123456789";
  Write(Data(design(), sent));
  // The target's own lines may come between the echoed bytes.
  const std::regex lines("Lanternway demo target: line [0-9]+\r\n");
  std::string echoed;
  for (int packets = 0; packets < 200 && echoed.size() < sent.size(); ++packets) {
    const Packet packet = Read();
    ASSERT_EQ(packet.size(), design().packetSize);
    ASSERT_EQ(packet[0], probemodel::kHealthyStatus);
    ASSERT_GE(packet[1], probemodel::kReplyHeader);
    ASSERT_LE(packet[1], design().packetSize);
    echoed.append(packet.begin() + probemodel::kReplyHeader, packet.begin() + packet[1]);
    echoed = std::regex_replace(echoed, lines, "");
  }
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(probe_->traffic().toTarget, sent.size());
}

// A probe NAKs its OUT pipe while its buffer for the UART is full, and the
// host's write waits. A write that times out (libusb discards its URBs)
// reports what the probe took, whole packets, and the target gets exactly
// that, in order, before what the next write carries.
TEST_P(UsbProbeTest, AWriteFasterThanTheLineWaitsAndLosesNothingItReportsTaken) {
  // A line printed already comes back whole before the first echoed byte.
  ASSERT_EQ(probe_->Execute("lines off"), EmulatedProbe::Outcome::kDone);
  Open();
  // Slow enough that the large write below outlasts its time-out by seconds,
  // fast enough that the target echoes a full buffer in about a second.
  Write(SetLine(design(), 19'200));
  const std::size_t packet = design().packetSize;
  const std::size_t payload = packet - 3u;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t counter = 0;
  std::string taken;  // the payload of every packet the probe took, in order
  struct Outcome {
    int result;
    std::size_t written;
  };
  // One write of `packets` Data frames.
  const auto write = [&](std::size_t packets, unsigned timeoutMs) {
    Packet all;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < packets; ++i) {
      std::string bytes;
      while (bytes.size() < payload) bytes += alphabet[counter++ % alphabet.size()];
      const Packet frame = Data(design(), bytes);
      all.insert(all.end(), frame.begin(), frame.end());
      payloads.push_back(bytes);
    }
    int written = 0;
    const int result = libusb_bulk_transfer(handle_, design().outPipe, all.data(),
                                            static_cast<int>(all.size()), &written, timeoutMs);
    const auto whole = static_cast<std::size_t>(written) / packet;
    EXPECT_EQ(static_cast<std::size_t>(written), whole * packet) << "only whole packets";
    for (std::size_t i = 0; i < whole; ++i) taken += payloads[i];
    return Outcome{result, static_cast<std::size_t>(written)};
  };
  constexpr std::size_t kBuffer = probemodel::ChannelFirmware::kToTargetBufferBytes;

  const std::size_t many = 16 * kBuffer / payload;
  const Outcome cut = write(many, 200);
  EXPECT_EQ(cut.result, LIBUSB_ERROR_TIMEOUT);
  EXPECT_LT(cut.written, many * packet);
  EXPECT_GE(taken.size(), kBuffer - payload) << "the probe fills its buffer before it refuses";

  // The buffer is full: this write waits for the UART to make room, in turn.
  const std::size_t more = 2 * kBuffer / payload;
  const Outcome next = write(more, kTimeoutMs);
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.written, more * packet);

  const std::regex lines("Lanternway demo target: line [0-9]+\r\n");
  std::string echoed;
  while (echoed.size() < taken.size()) {
    const Packet reply = Read();
    ASSERT_EQ(reply.size(), packet) << "echoed " << echoed.size() << " of " << taken.size();
    echoed.append(reply.begin() + probemodel::kReplyHeader, reply.begin() + reply[1]);
    echoed = std::regex_replace(echoed, lines, "");
  }
  EXPECT_TRUE(echoed == taken) << "lost or out of order: echoed " << echoed.size() << " of "
                               << taken.size();
  EXPECT_EQ(probe_->traffic().toTarget, taken.size());

  // Nothing coming back to the host to stir the device: the UART's room alone
  // lets a waiting write go on.
  ASSERT_EQ(probe_->Execute("echo off"), EmulatedProbe::Outcome::kDone);
  const Outcome quiet = write(more, kTimeoutMs);
  EXPECT_EQ(quiet.result, 0);
  EXPECT_EQ(quiet.written, more * packet);
  EXPECT_TRUE(Eventually([&] { return probe_->traffic().toTarget == taken.size(); }));
}

TEST_P(UsbProbeTest, AFaultyStatusLastsUntilAPortReset) {
  Open();
  ASSERT_EQ(probe_->Execute("status 0xA2"), EmulatedProbe::Outcome::kDone);
  EXPECT_EQ(QueryStatus(), kFaultyStatus);

  ASSERT_EQ(probe_->Execute("status-reply off"), EmulatedProbe::Outcome::kDone);
  Write(StatusQuery(design()));
  // Only the target's lines may come now.
  for (Packet packet = Read(kQuietMs); !packet.empty(); packet = Read(kQuietMs)) {
    ASSERT_GT(packet[1], probemodel::kReplyHeader) << "a status query was answered";
  }

  // Pulled out and plugged back in, the firmware keeps its fault.
  probe_->Unplug();
  probe_->Plug();
  ASSERT_TRUE(Eventually([&] { return Listed().size() == 1; }));
  Open();
  ASSERT_EQ(probe_->Execute("status-reply on"), EmulatedProbe::Outcome::kDone);
  EXPECT_EQ(QueryStatus(), kFaultyStatus);

  ASSERT_EQ(libusb_reset_device(handle_), 0) << "the device stays where it was";
  EXPECT_TRUE(events_.Has("port reset")) << events_.All();
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus) << "the handle keeps its claim";
}

// The kernel's node polls writable while a finished URB waits to be reaped,
// and libusb's event loop sleeps on that; a node always ready would keep it
// spinning.
TEST_P(UsbProbeTest, TheNodePollsReadyOnlyWhileAUrbWaitsToBeReaped) {
  Open();
  const libusb_pollfd** pollfds = libusb_get_pollfds(context_);
  ASSERT_NE(pollfds, nullptr);
  int node = -1;
  for (const libusb_pollfd** entry = pollfds; *entry != nullptr; ++entry) {
    if (((*entry)->events & POLLOUT) != 0) node = (*entry)->fd;
  }
  libusb_free_pollfds(pollfds);
  ASSERT_GE(node, 0);
  const auto ready = [&] {
    pollfd watched{node, POLLOUT, 0};
    return poll(&watched, 1, 0) == 1;
  };
  EXPECT_FALSE(ready());

  std::atomic<bool> done{false};
  const Packet query = StatusQuery(design());
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(
      transfer, handle_, design().outPipe, const_cast<std::uint8_t*>(query.data()),
      static_cast<int>(query.size()),
      [](libusb_transfer* finished) {
        *static_cast<std::atomic<bool>*>(finished->user_data) = true;
      },
      &done, kTimeoutMs);
  ASSERT_EQ(libusb_submit_transfer(transfer), 0);
  EXPECT_TRUE(Eventually(ready)) << "a write finished";
  timeval none{0, 0};
  ASSERT_TRUE(Eventually([&] {
    libusb_handle_events_timeout_completed(context_, &none, nullptr);
    return done.load();
  }));
  libusb_free_transfer(transfer);
  EXPECT_FALSE(ready()) << "reaped";
}

// A read on the debug interface never ends by itself: the probe does not
// emulate that side.
TEST_P(UsbProbeTest, PendingReadsEndWhenCancelledOrWhenTheProbeIsPulledOut) {
  Open();
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  const libusb_interface_descriptor* debug = nullptr;
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &config), 0);
  debug = &config->interface[0].altsetting[0];
  const std::uint8_t debugIn = debug->endpoint[1].bEndpointAddress;
  libusb_free_config_descriptor(config);

  struct Pending {
    std::atomic<int> status{-1};
    std::uint8_t buffer[64] = {};
  };
  const auto submit = [&](Pending& pending) {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        transfer, handle_, debugIn, pending.buffer, sizeof pending.buffer,
        [](libusb_transfer* done) {
          static_cast<Pending*>(done->user_data)->status = done->status;
          libusb_free_transfer(done);
        },
        &pending, 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), 0);
    return transfer;
  };
  const auto ended = [&](Pending& pending) {
    return Eventually([&] {
      timeval quick{0, 10'000};
      libusb_handle_events_timeout_completed(context_, &quick, nullptr);
      return pending.status >= 0;
    });
  };

  Pending cancelled;
  libusb_transfer* transfer = submit(cancelled);
  ASSERT_EQ(libusb_cancel_transfer(transfer), 0);
  ASSERT_TRUE(ended(cancelled));
  EXPECT_EQ(cancelled.status, LIBUSB_TRANSFER_CANCELLED);

  Pending cutOff;
  submit(cutOff);
  const int before = probe_->address();
  probe_->Unplug();
  ASSERT_TRUE(ended(cutOff));
  EXPECT_EQ(cutOff.status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_TRUE(Eventually([&] { return Listed().empty(); }));

  probe_->Plug();
  EXPECT_NE(probe_->address(), before);
  EXPECT_TRUE(Eventually([&] { return Listed() == std::vector<int>{probe_->address()}; }));
  Open();
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus);
}

TEST_P(UsbProbeTest, TheDebuggerLibraryListsAndResetsIt) {
  ASSERT_EQ(probe_->Execute("status 0xA2"), EmulatedProbe::Outcome::kDone);
  platform::LibraryHandle library = platform::OpenLibrary(DEBUGGER_LIBUSB_FILE);
  ASSERT_NE(library, nullptr);
  const debugger_testing::EntryPoints api = debugger_testing::BindEntryPoints(library);
  ASSERT_THAT(api.missing, ::testing::IsEmpty());

  ASSERT_EQ(api.reenumerate_all_port_types(), 0);
  ASSERT_EQ(api.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 1u);
  std::string kind = design().product;
  kind = kind.substr(0, kind.find(' '));  // the design's kind, in capitals
  EXPECT_EQ(api.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1),
            std::string(design().product) + " (" + kind + ") bus 1 device " +
                std::to_string(probe_->address()));
  ASSERT_NE(api.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
  EXPECT_EQ(api.reset_hardware_interface(), 0);
  EXPECT_EQ(api.close_port(), 0);
  platform::CloseLibrary(library);

  EXPECT_TRUE(events_.Has("port reset")) << events_.All();
  Open();
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus);
}

// A probe whose configuration descriptor lies about its length still has its
// ids and strings: the debugger library lists it, opens and closes it, and
// reads nothing that is not there. One whose configuration descriptor itself
// is cut short libusb does not take in at all.
TEST_P(UsbProbeTest, TheDebuggerLibraryTakesAProbeWhoseConfigurationIsNotWhole) {
  platform::LibraryHandle library = platform::OpenLibrary(DEBUGGER_LIBUSB_FILE);
  ASSERT_NE(library, nullptr);
  const debugger_testing::EntryPoints api = debugger_testing::BindEntryPoints(library);
  ASSERT_THAT(api.missing, ::testing::IsEmpty());
  const struct {
    const char* shape;
    std::uint32_t listed;
  } cases[] = {
      {"ends-after-interface", 1},
      {"ends-inside-endpoint", 1},
      {"endpoint-past-end", 1},
      {"ends-inside-header", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_EQ(probe_->Execute(std::string("configuration ") + c.shape),
              EmulatedProbe::Outcome::kDone);
    probe_->Unplug();
    probe_->Plug();
    ASSERT_EQ(api.reenumerate_all_port_types(), 0);
    ASSERT_EQ(api.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), c.listed);
    if (c.listed != 0) {
      EXPECT_NE(std::string(api.get_port_descriptor(DEBUGGER_PORT_TYPE_USB, 1))
                    .find("bus 1 device " + std::to_string(probe_->address())),
                std::string::npos);
      ASSERT_NE(api.open_port(DEBUGGER_PORT_TYPE_USB, 1), 0);
      EXPECT_EQ(api.close_port(), 0);
    }
  }
  platform::CloseLibrary(library);
}

INSTANTIATE_TEST_SUITE_P(Designs, UsbProbeTest,
                         ::testing::Values(probemodel::ProbeDesignNamed("maker"),
                                           probemodel::ProbeDesignNamed("kestra"),
                                           probemodel::ProbeDesignNamed("voskar")),
                         Name);

// The control channel's lines, as a script writes them.
// For tests of hostile probes: an endpoint halted on command answers every
// transfer with a stall until the host clears the halt, in either direction;
// a probe told to NAK takes no OUT packet (a write times out having moved
// nothing) until told to stop.
TEST_P(UsbProbeTest, HaltsAndNaksOnCommand) {
  Open();
  Write(SetLine(design(), 115'200));
  for (const bool in : {false, true}) {
    SCOPED_TRACE(in ? "IN" : "OUT");
    ASSERT_EQ(probe_->Execute(in ? "halt in" : "halt out"), EmulatedProbe::Outcome::kDone);
    const std::uint8_t endpoint = in ? design().inPipe : design().outPipe;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Packet packet = StatusQuery(design());
      int moved = 0;
      EXPECT_EQ(libusb_bulk_transfer(handle_, endpoint, packet.data(),
                                     static_cast<int>(packet.size()), &moved, kTimeoutMs),
                LIBUSB_ERROR_PIPE)
          << "attempt " << attempt;
      EXPECT_EQ(moved, 0);
    }
    ASSERT_EQ(libusb_clear_halt(handle_, endpoint), 0);
  }
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus) << "both pipes work again";

  ASSERT_EQ(probe_->Execute("nak on"), EmulatedProbe::Outcome::kDone);
  Packet data = Data(design(), "x");
  int moved = 0;
  EXPECT_EQ(libusb_bulk_transfer(handle_, design().outPipe, data.data(),
                                 static_cast<int>(data.size()), &moved, kQuietMs),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 0);
  ASSERT_EQ(probe_->Execute("nak off"), EmulatedProbe::Outcome::kDone);
  EXPECT_EQ(QueryStatus(), probemodel::kHealthyStatus);
}

// For tests of hostile probes: a mute twin lists beside the probe with the
// same ids, answers on its control pipe, and completes no bulk transfer.
TEST_P(UsbProbeTest, AMuteTwinAnswersControlRequestsAndNoBulkTransfer) {
  ASSERT_EQ(probe_->Execute("twin plug"), EmulatedProbe::Outcome::kDone);
  const std::vector<int> listed = Listed();
  ASSERT_EQ(listed.size(), 2u) << events_.All();
  const int twin = listed[0] == probe_->address() ? listed[1] : listed[0];
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_device_address(list[i]) == twin) {
      ASSERT_EQ(libusb_open(list[i], &handle_), 0);
    }
  }
  libusb_free_device_list(list, 1);
  ASSERT_NE(handle_, nullptr);
  unsigned char product[64] = {};
  EXPECT_GT(libusb_get_string_descriptor_ascii(handle_, 2, product, sizeof product), 0)
      << "the control pipe answers";
  ASSERT_EQ(libusb_claim_interface(handle_, design().interfaceNumber), 0);
  ASSERT_EQ(libusb_clear_halt(handle_, design().inPipe), 0);
  Packet query = StatusQuery(design());
  int moved = 0;
  EXPECT_EQ(libusb_bulk_transfer(handle_, design().outPipe, query.data(),
                                 static_cast<int>(query.size()), &moved, kQuietMs),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 0);
  Packet reply(design().packetSize);
  EXPECT_EQ(libusb_bulk_transfer(handle_, design().inPipe, reply.data(),
                                 static_cast<int>(reply.size()), &moved, kQuietMs),
            LIBUSB_ERROR_TIMEOUT);
  libusb_close(handle_);
  handle_ = nullptr;
  ASSERT_EQ(probe_->Execute("twin unplug"), EmulatedProbe::Outcome::kDone);
  EXPECT_THAT(Listed(), ::testing::ElementsAre(probe_->address()));
}

TEST(UsbProbeCommands, AreCarriedOutOrRejectedWithAReason) {
  Events events;
  EmulatedProbe probe(*probemodel::ProbeDesignNamed("maker"), events.Reporter());
  probe.Plug();
  struct Case {
    const char* line;
    EmulatedProbe::Outcome outcome;
    const char* reported;  // part of the line reported; null for none
  };
  using Outcome = EmulatedProbe::Outcome;
  const Case cases[] = {
      {"", Outcome::kDone, nullptr},
      {"status 0xa2", Outcome::kDone, "status byte now 0xA2"},
      {"status 165", Outcome::kDone, "status byte now 0xA5"},
      {"status 0x1A3", Outcome::kRejected, "status wants a byte"},
      {"status", Outcome::kRejected, "status wants a byte"},
      {"status-reply maybe", Outcome::kRejected, "unknown command 'status-reply maybe'"},
      {"status-reply off", Outcome::kDone, "status queries not answered"},
      {"  plug  ", Outcome::kDone, "already plugged in"},
      {"unplug", Outcome::kDone, "unplugged from bus 1 address 2"},
      {"unplug", Outcome::kDone, "not plugged in"},
      {"plug", Outcome::kDone, "plugged in at bus 1 address 3"},
      {"configuration endpoint-past-end", Outcome::kDone, "configuration descriptor endpoint"},
      {"configuration short", Outcome::kRejected, "configuration wants whole"},
      {"reboot now", Outcome::kRejected, "unknown command 'reboot now'"},
      {"nak on", Outcome::kDone, "OUT packets all NAKed"},
      {"nak off", Outcome::kDone, "OUT packets taken again"},
      {"nak maybe", Outcome::kRejected, "unknown command 'nak maybe'"},
      {"halt out", Outcome::kDone, "the out pipe halts"},
      {"twin plug", Outcome::kDone, "mute twin (1357:0504) plugged in at bus 1 address 4"},
      {"twin plug", Outcome::kDone, "the mute twin is plugged in already"},
      {"twin unplug", Outcome::kDone, "mute twin unplugged from address 4"},
      {"twin unplug", Outcome::kDone, "the mute twin is not plugged in"},
      {"halt sideways", Outcome::kRejected, "unknown command 'halt sideways'"},
      {"quit", Outcome::kQuit, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe.Execute(c.line), c.outcome) << c.line;
    if (c.reported != nullptr) {
      EXPECT_TRUE(events.Has(c.reported)) << c.line << "\n" << events.All();
    }
  }
}

}  // namespace
