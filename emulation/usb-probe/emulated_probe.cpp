#include "emulation/usb-probe/emulated_probe.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace usbprobe {
namespace {

constexpr std::uint16_t kDebugPacketSize = 64;
constexpr const char* kCommands =
    "unplug, plug, status <byte>, status-reply off|on, lines off|on, echo off|on, send <file>, "
    "configuration <shape>, nak on|off, halt in|out, twin plug|unplug, quit";
// Test only: the shapes of a configuration descriptor that `configuration`
// gives the probe from its next plug on.
constexpr struct {
  const char* name;
  usbemu::ConfigurationFault fault;
} kConfigurationShapes[] = {
    {"whole", usbemu::ConfigurationFault::kNone},
    {"ends-after-interface", usbemu::ConfigurationFault::kEndsAfterInterface},
    {"ends-inside-endpoint", usbemu::ConfigurationFault::kEndsInsideEndpoint},
    {"endpoint-past-end", usbemu::ConfigurationFault::kEndpointRunsPastTheEnd},
    {"ends-inside-header", usbemu::ConfigurationFault::kEndsInsideHeader},
};
// The most a `send` takes from its file.
constexpr std::uintmax_t kMostSent = 16u << 20u;

std::string HexByte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

std::string Ids(const probemodel::ProbeDesign& design) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", design.vendorId, design.productId);
  return text;
}

std::string_view Trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A byte written as 0x.. (hexadecimal) or in decimal.
std::optional<std::uint8_t> ParseByte(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > 0xFF) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

usbemu::DeviceLayout DeviceLayoutOf(const probemodel::ProbeDesign& design) {
  // Interface 0, the debug side, gets the lowest endpoint number the
  // serial-capture pipes leave free, in both directions.
  std::uint8_t own = 1;
  while (own == (design.outPipe & 0x0Fu) || own == (design.inPipe & 0x0Fu)) ++own;
  usbemu::DeviceLayout layout;
  layout.vendorId = design.vendorId;
  layout.productId = design.productId;
  layout.manufacturer = design.manufacturer;
  layout.product = design.product;
  layout.serialNumber = design.serialNumber;
  layout.interfaces = {
      {0,
       0,
       0xFF,
       {{own, kDebugPacketSize}, {static_cast<std::uint8_t>(0x80u | own), kDebugPacketSize}}},
      {design.interfaceNumber,
       design.alternateSetting,
       0xFF,
       {{design.outPipe, design.packetSize}, {design.inPipe, design.packetSize}}},
  };
  return layout;
}

// The device side of the bulk pipes: the serial-capture pipes go to the
// firmware; the debug interface's are not emulated (what is sent there is
// dropped, and reads there never end).
class EmulatedProbe::Function : public usbemu::UsbFunction {
 public:
  explicit Function(EmulatedProbe& probe) : probe_(probe) {}

  void PacketOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet,
                 Clock::time_point now) override {
    if (endpoint != probe_.design_.outPipe) return;
    std::string setLine;
    bool stop = false;
    {
      std::lock_guard lock(probe_.mutex_);
      probemodel::ChannelFirmware& firmware = *probe_.firmware_;
      firmware.HostWrites(packet.data(), packet.size(), now);
      if (packet.size() >= 2 && packet[0] == probemodel::kLeadByte) {
        stop = packet[1] == probemodel::kStop;
        if (packet[1] == probemodel::kData) {
          probe_.targetWoken_ = true;
          probe_.targetWake_.notify_all();
        } else if (packet[1] == probemodel::kSetLine && firmware.line().set) {
          const probemodel::ChannelFirmware::Line line = firmware.line();
          const std::uint32_t clock = probe_.design_.referenceClockHz;
          setLine =
              "SetLine: divisor " + std::to_string(line.divisor) + ", flags " +
              HexByte(line.flags) + ": " +
              std::to_string(line.divisor != 0 ? clock / 16 / line.divisor : 0) + " baud, " +
              std::to_string(probemodel::LineBytesPerSecond(clock, line.divisor, line.flags)) +
              " bytes/s";
        }
      }
    }
    if (!setLine.empty()) probe_.Report(setLine);
    // A program's open and close of the channel both end in a Stop frame;
    // tests tell a run that was closed from one that was merely left.
    if (stop) probe_.Report("Stop");
  }

  // The firmware NAKs while its buffer for the UART would not hold another
  // packet's payload; the target's thread wakes the device once the UART moved
  // bytes on, and the device looks again when the firmware says room is due.
  bool TakesPacketOut(std::uint8_t endpoint, Clock::time_point now) override {
    if (endpoint != probe_.design_.outPipe) return true;
    std::lock_guard lock(probe_.mutex_);
    const bool takes = !probe_.naksAll_ && probe_.firmware_->TakesPacket(now);
    if (!takes) probe_.outRefused_ = true;
    return takes;
  }

  Clock::time_point NextRoomDue(std::uint8_t endpoint) override {
    if (endpoint != probe_.design_.outPipe) return Clock::time_point::max();
    std::lock_guard lock(probe_.mutex_);
    // While every packet is NAKed only the `nak off` command wakes the device.
    if (probe_.naksAll_) return Clock::time_point::max();
    return probe_.firmware_->PacketRoomDue();
  }

  std::optional<std::size_t> PacketIn(std::uint8_t endpoint, std::span<std::uint8_t> room,
                                      Clock::time_point now) override {
    if (endpoint != probe_.design_.inPipe) return std::nullopt;
    std::lock_guard lock(probe_.mutex_);
    probemodel::ChannelFirmware& firmware = *probe_.firmware_;
    if (!firmware.HasReplyFor(now)) return std::nullopt;
    const std::size_t length = firmware.HostReads(room.data(), room.size(), now);
    if (length >= probemodel::kReplyHeader && room[1] >= probemodel::kReplyHeader) {
      probe_.traffic_.toHost += std::min<std::size_t>(room[1], length) - probemodel::kReplyHeader;
    }
    return length;
  }

  Clock::time_point NextPacketDue(std::uint8_t endpoint) override {
    if (endpoint != probe_.design_.inPipe) return Clock::time_point::max();
    std::lock_guard lock(probe_.mutex_);
    return probe_.firmware_->NextDueToHost();
  }

  // The reset refreshes the firmware: it starts over healthy, and what was on
  // its way through it is gone.
  void PortReset() override {
    {
      std::lock_guard lock(probe_.mutex_);
      probe_.statusByte_ = probemodel::kHealthyStatus;
      probe_.statusReplies_ = true;
      probe_.PowerUp();
    }
    probe_.Report("port reset: firmware refreshed, status byte " +
                  HexByte(probemodel::kHealthyStatus));
  }

  void InterfaceClaimed(std::uint8_t number, bool claimed) override {
    probe_.Report((claimed ? "interface claimed: " : "interface released: ") +
                  std::to_string(number));
  }

 private:
  EmulatedProbe& probe_;
};

// The mute twin's bulk pipes: a device whose firmware hung, so that it still
// answers on the control pipe (the kernel's and the host's requests) but
// takes no OUT packet and has no IN packet, ever.
class EmulatedProbe::MuteFunction : public usbemu::UsbFunction {
 public:
  void PacketOut(std::uint8_t, std::span<const std::uint8_t>, Clock::time_point) override {}
  bool TakesPacketOut(std::uint8_t, Clock::time_point) override { return false; }
  std::optional<std::size_t> PacketIn(std::uint8_t, std::span<std::uint8_t>,
                                      Clock::time_point) override {
    return std::nullopt;
  }
  Clock::time_point NextPacketDue(std::uint8_t) override { return Clock::time_point::max(); }
  void PortReset() override {}
};

EmulatedProbe::EmulatedProbe(const probemodel::ProbeDesign& design, Reporter reporter)
    : design_(design),
      layout_(DeviceLayoutOf(design)),
      reporter_(std::move(reporter)),
      target_(Clock::now()),
      function_(std::make_unique<Function>(*this)),
      muteFunction_(std::make_unique<MuteFunction>()) {
  {
    std::lock_guard lock(mutex_);
    PowerUp();
  }
  targetThread_ = std::thread([this] { RunTarget(); });
}

EmulatedProbe::~EmulatedProbe() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  targetWake_.notify_all();
  targetThread_.join();
  std::shared_ptr<usbemu::UsbfsDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = std::move(device_);
  }
  if (device != nullptr) bus_.Unplug(*device);
  if (twin_ != nullptr) bus_.Unplug(*twin_);
}

void EmulatedProbe::PlugTwin() {
  std::lock_guard plugLock(plugMutex_);
  if (twin_ != nullptr) {
    Report("the mute twin is plugged in already, at address " + std::to_string(twin_->address()));
    return;
  }
  twin_ = bus_.Plug(layout_, *muteFunction_, 2);
  Report("mute twin (" + Ids(design_) + ") plugged in at bus " +
         std::to_string(twin_->busNumber()) + " address " + std::to_string(twin_->address()));
}

void EmulatedProbe::UnplugTwin() {
  std::lock_guard plugLock(plugMutex_);
  if (twin_ == nullptr) {
    Report("the mute twin is not plugged in");
    return;
  }
  bus_.Unplug(*twin_);
  Report("mute twin unplugged from address " + std::to_string(twin_->address()));
  twin_.reset();
}

void EmulatedProbe::Report(const std::string& line) {
  std::lock_guard lock(reportMutex_);
  if (reporter_) reporter_(line);
}

void EmulatedProbe::PowerUp() {
  firmware_ = std::make_unique<probemodel::ChannelFirmware>(design_);
  firmware_->SetStatusByte(statusByte_);
  firmware_->SetStatusReplies(statusReplies_);
  targetWoken_ = true;
  targetWake_.notify_all();
}

void EmulatedProbe::Plug() {
  std::lock_guard plugLock(plugMutex_);
  {
    std::lock_guard lock(mutex_);
    if (device_ != nullptr) {
      Report("already plugged in at bus " + std::to_string(usbemu::UsbBus::kBusNumber) +
             " address " + std::to_string(address_));
      return;
    }
    PowerUp();
  }
  std::shared_ptr<usbemu::UsbfsDevice> device = bus_.Plug(layout_, *function_, 1);
  {
    std::lock_guard lock(mutex_);
    device_ = device;
    address_ = device->address();
  }
  Report(std::string(design_.name) + " probe (" + Ids(design_) + ", " + design_.product +
         ") plugged in at bus " + std::to_string(device->busNumber()) + " address " +
         std::to_string(device->address()));
}

void EmulatedProbe::Unplug() {
  std::lock_guard plugLock(plugMutex_);
  std::shared_ptr<usbemu::UsbfsDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = std::move(device_);
  }
  if (device == nullptr) {
    Report("not plugged in");
    return;
  }
  bus_.Unplug(*device);
  Report("unplugged from bus " + std::to_string(device->busNumber()) + " address " +
         std::to_string(device->address()));
}

int EmulatedProbe::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

EmulatedProbe::Traffic EmulatedProbe::traffic() const {
  std::lock_guard lock(mutex_);
  return traffic_;
}

EmulatedProbe::Outcome EmulatedProbe::Execute(std::string_view line) {
  line = Trimmed(line);
  const std::size_t space = line.find_first_of(" \t");
  const std::string_view command = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : Trimmed(line.substr(space));
  if (line.empty()) return Outcome::kDone;
  if (command == "quit" && argument.empty()) return Outcome::kQuit;
  if (command == "plug" && argument.empty()) {
    Plug();
    return Outcome::kDone;
  }
  if (command == "unplug" && argument.empty()) {
    Unplug();
    return Outcome::kDone;
  }
  if (command == "status") {
    const std::optional<std::uint8_t> status = ParseByte(argument);
    if (!status) {
      Report("status wants a byte, such as 0xA2 or 162: '" + std::string(argument) + "'");
      return Outcome::kRejected;
    }
    {
      std::lock_guard lock(mutex_);
      statusByte_ = *status;
      firmware_->SetStatusByte(*status);
    }
    Report("status byte now " + HexByte(*status));
    return Outcome::kDone;
  }
  if (command == "status-reply" && (argument == "on" || argument == "off")) {
    const bool replies = argument == "on";
    {
      std::lock_guard lock(mutex_);
      statusReplies_ = replies;
      firmware_->SetStatusReplies(replies);
    }
    Report(std::string("status queries ") + (replies ? "answered" : "not answered"));
    return Outcome::kDone;
  }
  if ((command == "lines" || command == "echo") && (argument == "on" || argument == "off")) {
    {
      std::lock_guard lock(mutex_);
      (command == "lines" ? printsLines_ : echoes_) = argument == "on";
    }
    Report(std::string("target ") + (command == "lines" ? "lines " : "echo ") +
           std::string(argument));
    return Outcome::kDone;
  }
  if (command == "configuration") {
    for (const auto& shape : kConfigurationShapes) {
      if (argument == shape.name) {
        {
          std::lock_guard plugLock(plugMutex_);
          layout_.configurationFault = shape.fault;
        }
        Report("configuration descriptor " + std::string(argument) + " from the next plug on");
        return Outcome::kDone;
      }
    }
    Report(
        "configuration wants whole, ends-after-interface, ends-inside-endpoint, "
        "endpoint-past-end or ends-inside-header: '" +
        std::string(argument) + "'");
    return Outcome::kRejected;
  }
  if (command == "twin" && (argument == "plug" || argument == "unplug")) {
    if (argument == "plug") {
      PlugTwin();
    } else {
      UnplugTwin();
    }
    return Outcome::kDone;
  }
  if (command == "nak" && (argument == "on" || argument == "off")) {
    std::shared_ptr<usbemu::UsbfsDevice> device;
    {
      std::lock_guard lock(mutex_);
      naksAll_ = argument == "on";
      device = device_;
    }
    // Writes waiting for a NAK to end look again.
    if (device) device->Wake();
    Report(std::string("OUT packets ") + (argument == "on" ? "all NAKed" : "taken again"));
    return Outcome::kDone;
  }
  if (command == "halt" && (argument == "in" || argument == "out")) {
    std::shared_ptr<usbemu::UsbfsDevice> device;
    {
      std::lock_guard lock(mutex_);
      device = device_;
    }
    if (device) device->HaltEndpoint(argument == "in" ? design_.inPipe : design_.outPipe);
    Report("the " + std::string(argument) + " pipe halts until its halt is cleared");
    return Outcome::kDone;
  }
  if (command == "send" && !argument.empty()) {
    return Send(std::string(argument)) ? Outcome::kDone : Outcome::kRejected;
  }
  Report("unknown command '" + std::string(line) + "' (commands: " + kCommands + ")");
  return Outcome::kRejected;
}

bool EmulatedProbe::Send(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || !std::filesystem::is_regular_file(path, error) || size > kMostSent) {
    Report("send wants a regular file of at most " + std::to_string(kMostSent) + " bytes: '" +
           path + "'");
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    Report("send could not read '" + path + "'");
    return false;
  }
  std::shared_ptr<usbemu::UsbfsDevice> device;
  {
    std::lock_guard lock(mutex_);
    firmware_->TargetSends(bytes.data(), bytes.size(), Clock::now());
    device = device_;
  }
  if (device != nullptr) device->Wake();
  Report("target sends " + std::to_string(bytes.size()) + " bytes of " + path);
  return true;
}

// The demo target: it echoes each byte that reaches it over the UART and
// prints a line every second, sleeping until one of them is due.
void EmulatedProbe::RunTarget() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    targetWoken_ = false;  // what wakes it from here on is looked at below
    const Clock::time_point now = Clock::now();
    bool sent = false;
    // The UART moved bytes on: an OUT pipe the firmware refused may have room.
    bool room = false;
    std::uint8_t received[256];
    while (const std::size_t count = firmware_->TargetReceives(received, sizeof received, now)) {
      traffic_.toTarget += count;
      room = std::exchange(outRefused_, false) || room;
      if (echoes_) {
        firmware_->TargetSends(received, count, now);
        sent = true;
      }
    }
    // Lines printed while the probe is unplugged go nowhere.
    const std::string lines = target_.LinesDue(now);
    if (!lines.empty() && printsLines_ && device_ != nullptr) {
      firmware_->TargetSends(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size(),
                             now);
      sent = true;
    }
    if ((sent || room) && device_ != nullptr) {
      // Its bytes may be ready for a read under way, or a write may go on: the
      // device is told with the firmware released, as it takes its own lock
      // first.
      const std::shared_ptr<usbemu::UsbfsDevice> device = device_;
      lock.unlock();
      device->Wake();
      lock.lock();
    }
    const Clock::time_point due = std::min(firmware_->NextDueToTarget(), target_.NextLine());
    targetWake_.wait_until(lock, due, [this] { return targetWoken_ || stopping_; });
  }
}

}  // namespace usbprobe
