#include "tests/kit_libusb/emulated_bus.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "emulation/usb-probe/emulated_probe.h"

namespace kitusb_test {
namespace {

// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = std::chrono::seconds(10);

constexpr unsigned kDebugPacketSize = 64;
constexpr std::uint8_t kVendorClass = 0xFF;

std::uint8_t Low(unsigned value) {
  return static_cast<std::uint8_t>(value & 0xFFu);
}
std::uint8_t High(unsigned value) {
  return static_cast<std::uint8_t>((value >> 8u) & 0xFFu);
}

struct InterfaceLayout {
  unsigned number;
  unsigned outPipe;
  unsigned inPipe;
  unsigned packetSize;
};

// The debug interface first, then the serial-capture interface, as a real
// probe lists them.
std::vector<InterfaceLayout> Interfaces(const probemodel::ProbeDesign& design) {
  return {{kDebugInterface, kDebugOut, kDebugIn, kDebugPacketSize},
          {design.interfaceNumber, design.outPipe, design.inPipe, design.packetSize}};
}

// The device as the shared descriptors build it: an interface left at a
// setting has every setting up to it, all with the same endpoints.
usbemu::DeviceLayout LayoutOf(const probemodel::ProbeDesign& design, const PlugOptions& options) {
  // The ids and strings as the emulated probe has them; the interfaces the
  // suite's own.
  usbemu::DeviceLayout layout = usbprobe::DeviceLayoutOf(design);
  layout.interfaces.clear();
  for (const InterfaceLayout& interface : Interfaces(design)) {
    const auto left = options.alternateSettings.find(interface.number);
    const unsigned lastSetting = left != options.alternateSettings.end() ? left->second : 0;
    for (unsigned setting = 0; setting <= lastSetting; ++setting) {
      layout.interfaces.push_back(
          {Low(interface.number),
           Low(setting),
           kVendorClass,
           {{Low(interface.outPipe), static_cast<std::uint16_t>(interface.packetSize)},
            {Low(interface.inPipe), static_cast<std::uint16_t>(interface.packetSize)}}});
    }
  }
  layout.configurationFault = options.configurationFault;
  return layout;
}

std::string DevNode(int address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  return node;
}

// The device's sysfs entry, then one for each interface (at the setting it was
// left at), as the kernel keeps them.
std::string Description(const std::string& sysPath, const std::string& devNode,
                        const probemodel::ProbeDesign& design, const PlugOptions& options,
                        int address) {
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", design.vendorId,
                design.productId);
  const std::vector<InterfaceLayout> interfaces = Interfaces(design);
  std::string text =
      "P: " + sysPath.substr(std::strlen("/sys")) + "\n" +  //
      "N: " + devNode.substr(std::strlen("/dev/")) + "\n" +
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=" +
      devNode + "\n" +   //
      "E: BUSNUM=001\n"  //
      "E: DEVNUM=" +
      devNode.substr(devNode.size() - 3) + "\n" +
      "A: busnum=1\\n\n"
      "A: devnum=" +
      std::to_string(address) + "\\n\n" + ids + "A: manufacturer=" + design.manufacturer + "\\n\n" +
      "A: product=" + design.product + "\\n\n" + "A: serial=" + design.serialNumber + "\\n\n" +
      "A: bConfigurationValue=1\\n\n"
      "A: bNumInterfaces= " +
      std::to_string(interfaces.size()) + "\\n\n" +
      "A: speed=12\\n\n"
      "H: descriptors=" +
      usbemu::HexOf(usbemu::DeviceDescriptor(LayoutOf(design, options))) +
      usbemu::HexOf(usbemu::ConfigurationDescriptor(LayoutOf(design, options))) + "\n";
  for (const InterfaceLayout& layout : interfaces) {
    const auto left = options.alternateSettings.find(layout.number);
    char attributes[160];
    std::snprintf(attributes, sizeof attributes,
                  "A: bInterfaceNumber=%02x\\n\nA: bAlternateSetting=%2u\\n\n"
                  "A: bNumEndpoints=02\\n\nA: bInterfaceClass=ff\\n\n",
                  layout.number, left != options.alternateSettings.end() ? left->second : 0u);
    text += "\nP: " + sysPath.substr(std::strlen("/sys")) + "/" +
            sysPath.substr(sysPath.rfind('/') + 1) + ":1." + std::to_string(layout.number) +
            "\n"
            "E: SUBSYSTEM=usb\n"
            "E: DEVTYPE=usb_interface\n" +
            attributes;
  }
  return text;
}

// The ioctl's argument data at `offset`, copied from the client; null when
// the client passed a null pointer there.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

template <class Field>
Field Read(UMockdevIoctlData* argument) {
  UMockdevIoctlData* resolved = Resolve(argument, 0, sizeof(Field));
  Field value{};
  std::memcpy(&value, resolved->data, sizeof value);
  umockdev_ioctl_data_unref(resolved);
  return value;
}

}  // namespace

// A URB under way. The copies stay with umockdev, which writes them back to the
// client when the URB is reaped.
struct EmulatedDevice::Urb {
  UMockdevIoctlData* urb = nullptr;     // struct usbdevfs_urb (one reference)
  UMockdevIoctlData* buffer = nullptr;  // its data (one reference; null when empty)

  ~Urb() {
    if (buffer != nullptr) {
      umockdev_ioctl_data_unref(buffer);
    }
    umockdev_ioctl_data_unref(urb);
  }
  usbdevfs_urb& Fields() const { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

EmulatedDevice::EmulatedDevice(const probemodel::ProbeDesign& design, int address,
                               const PlugOptions& options)
    : design_(design),
      address_(address),
      deviceDescriptor_(usbemu::DeviceDescriptor(LayoutOf(design, options))),
      configuration_(usbemu::ConfigurationDescriptor(LayoutOf(design, options))),
      interfaces_{kDebugInterface, design.interfaceNumber},
      matchingDrivers_(options.kernelDrivers),
      sysPath_("/sys/devices/usb1/1-" + std::to_string(address)),
      devNode_(DevNode(address)),
      description_(Description(sysPath_, devNode_, design, options, address)),
      handler_(umockdev_ioctl_base_new()),
      boundDrivers_(options.kernelDrivers) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedDevice::OnIoctl), this);
}

EmulatedDevice::~EmulatedDevice() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
}

void EmulatedDevice::QueueIn(std::vector<std::uint8_t> chunk) {
  std::lock_guard lock(mutex_);
  inQueue_.push_back(std::move(chunk));
}

void EmulatedDevice::FailNextTransfer(unsigned endpoint, int status) {
  std::lock_guard lock(mutex_);
  transferFailures_[endpoint] = status;
}

void EmulatedDevice::FailNextRequest(unsigned long request, int error) {
  std::lock_guard lock(mutex_);
  requestFailures_[request] = error;
}

std::vector<std::uint8_t> EmulatedDevice::Written(unsigned endpoint) const {
  std::lock_guard lock(mutex_);
  const auto found = written_.find(endpoint);
  return found != written_.end() ? found->second : std::vector<std::uint8_t>{};
}

std::vector<ControlRequest> EmulatedDevice::ControlRequests() const {
  std::lock_guard lock(mutex_);
  return controlRequests_;
}

std::string EmulatedDevice::KernelDriver(unsigned interface) const {
  std::lock_guard lock(mutex_);
  const auto bound = boundDrivers_.find(interface);
  return bound != boundDrivers_.end() ? bound->second : std::string();
}

int EmulatedDevice::Submitted(unsigned endpoint) const {
  std::lock_guard lock(mutex_);
  const auto found = submitted_.find(endpoint);
  return found != submitted_.end() ? found->second : 0;
}

bool EmulatedDevice::WaitForPending(unsigned endpoint) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kEventually, [&] {
    return std::any_of(inFlight_.begin(), inFlight_.end(), [&](const std::unique_ptr<Urb>& urb) {
      return urb->Fields().endpoint == endpoint;
    });
  });
}

bool EmulatedDevice::WaitClosed() const {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (OpenCount() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// umockdev serves the node on a Unix socket at <test bed>/ioctl<node> and keeps
// one accepted connection per open of the node, until the client closes it.
// Those connections are listed in /proc/net/unix under the socket's path, the
// listening socket being the one with __SO_ACCEPTCON (0x10000) in its flags.
int EmulatedDevice::OpenCount() const {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int open = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (path == socketPath_ && std::stoul(flags, nullptr, 16) == 0) {
      ++open;
    }
  }
  return open;
}

gboolean EmulatedDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<EmulatedDevice*>(self)->Handle(client);
  return TRUE;
}

void EmulatedDevice::Handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(mutex_);
  // Every answer may change what a waiting test looks for.
  struct Notify {
    std::condition_variable& changed;
    ~Notify() { changed.notify_all(); }
  } notify{changed_};

  if (const auto failure = requestFailures_.find(request); failure != requestFailures_.end()) {
    const int error = failure->second;
    requestFailures_.erase(failure);
    umockdev_ioctl_client_complete(client, -1, error);
    return;
  }
  switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client, argument);
      return;
    case USBDEVFS_DISCARDURB:
      Discard(client, argument);
      return;
    default:
      break;
  }
  if (unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* capabilities = Resolve(argument, 0, sizeof(std::uint32_t));
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(capabilities->data, &value, sizeof value);
      umockdev_ioctl_data_unref(capabilities);
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (!Claim(Read<unsigned>(argument), false, client)) {
        return;
      }
      break;
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto claim = Read<usbdevfs_disconnect_claim>(argument);
      const auto bound = boundDrivers_.find(claim.interface);
      const bool named =
          bound != boundDrivers_.end() &&
          std::strncmp(bound->second.c_str(), claim.driver, sizeof claim.driver) == 0;
      const bool disconnect = (claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0 ? named
                              : (claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0
                                  ? !named
                                  : true;
      if (!Claim(claim.interface, disconnect, client)) {
        return;
      }
      break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      const auto interface = Read<unsigned>(argument);
      if (claimed_.erase(interface) == 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
      }
      controlRequests_.push_back({ControlRequest::kRelease, interface});
      break;
    }
    case USBDEVFS_GETDRIVER:
      GetDriver(client, argument);
      return;
    case USBDEVFS_IOCTL:
      DriverRequest(client, argument);
      return;
    case USBDEVFS_CONTROL:
      Control(client, argument);
      return;
    case USBDEVFS_SETINTERFACE: {
      const auto setting = Read<usbdevfs_setinterface>(argument);
      controlRequests_.push_back(
          {ControlRequest::kSetInterface, setting.interface, setting.altsetting});
      break;
    }
    case USBDEVFS_CLEAR_HALT:
      controlRequests_.push_back({ControlRequest::kClearHalt, Read<unsigned>(argument)});
      break;
    case USBDEVFS_SUBMITURB:
      Submit(client, argument);
      return;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// With the mutex held. The kernel claims an interface for usbfs only while no
// kernel driver is bound to it, unless told to unbind that driver first.
bool EmulatedDevice::Claim(unsigned interface, bool disconnectFirst, UMockdevIoctlClient* client) {
  if (!interfaces_.contains(interface)) {
    umockdev_ioctl_client_complete(client, -1, ENOENT);
    return false;
  }
  if (claimed_.contains(interface)) {
    return true;
  }
  if (boundDrivers_.contains(interface)) {
    if (!disconnectFirst) {
      umockdev_ioctl_client_complete(client, -1, EBUSY);
      return false;
    }
    boundDrivers_.erase(interface);
    controlRequests_.push_back({ControlRequest::kDisconnectDriver, interface});
  }
  claimed_.insert(interface);
  controlRequests_.push_back({ControlRequest::kClaim, interface});
  return true;
}

// The driver bound to an interface: "usbfs" while a program has it claimed.
void EmulatedDevice::GetDriver(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  UMockdevIoctlData* request = Resolve(argument, 0, sizeof(usbdevfs_getdriver));
  auto& fields = *reinterpret_cast<usbdevfs_getdriver*>(request->data);
  const auto bound = boundDrivers_.find(fields.interface);
  int error = 0;
  if (!interfaces_.contains(fields.interface)) {
    error = EINVAL;
  } else if (claimed_.contains(fields.interface)) {
    std::snprintf(fields.driver, sizeof fields.driver, "usbfs");
  } else if (bound != boundDrivers_.end()) {
    std::snprintf(fields.driver, sizeof fields.driver, "%s", bound->second.c_str());
  } else {
    error = ENODATA;
  }
  umockdev_ioctl_data_unref(request);
  umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
}

// USBDEVFS_IOCTL: unbinding the kernel driver of an interface, or letting
// drivers bind to it (which answers 1 when one did).
void EmulatedDevice::DriverRequest(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  const auto request = Read<usbdevfs_ioctl>(argument);
  const auto interface = static_cast<unsigned>(request.ifno);
  if (!interfaces_.contains(interface)) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  const auto code = static_cast<unsigned long>(static_cast<unsigned>(request.ioctl_code));
  if (code == USBDEVFS_DISCONNECT) {
    if (boundDrivers_.erase(interface) == 0) {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return;
    }
    controlRequests_.push_back({ControlRequest::kDisconnectDriver, interface});
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (code == USBDEVFS_CONNECT) {
    if (claimed_.contains(interface) || boundDrivers_.contains(interface)) {
      umockdev_ioctl_client_complete(client, -1, EBUSY);
      return;
    }
    controlRequests_.push_back({ControlRequest::kConnectDriver, interface});
    const auto matching = matchingDrivers_.find(interface);
    if (matching != matchingDrivers_.end()) {
      boundDrivers_[interface] = matching->second;
    }
    umockdev_ioctl_client_complete(client, matching != matchingDrivers_.end() ? 1 : 0, 0);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::ControlAnswer(
    const std::uint8_t* setup) const {
  constexpr std::uint8_t kStandardDeviceToHost = 0x80;
  constexpr std::uint8_t kGetDescriptor = 0x06;
  if (setup[0] != kStandardDeviceToHost || setup[1] != kGetDescriptor) {
    return std::nullopt;
  }
  const unsigned index = setup[2];
  const unsigned type = setup[3];
  const unsigned length = setup[6] | (setup[7] << 8u);
  std::optional<std::vector<std::uint8_t>> answer;
  if (type == 0x01 && index == 0) {
    answer = deviceDescriptor_;
  } else if (type == 0x02 && index == 0) {
    answer = configuration_;
  } else if (type == 0x03) {
    answer = usbemu::StringDescriptor(LayoutOf(design_, {}), static_cast<std::uint8_t>(index));
  }
  if (answer.has_value() && answer->size() > length) {
    answer->resize(length);
  }
  return answer;
}

// USBDEVFS_CONTROL: a control transfer that the request itself waits for.
void EmulatedDevice::Control(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  const auto request = Read<usbdevfs_ctrltransfer>(argument);
  const std::uint8_t setup[8] = {request.bRequestType, request.bRequest,     Low(request.wValue),
                                 High(request.wValue), Low(request.wIndex),  High(request.wIndex),
                                 Low(request.wLength), High(request.wLength)};
  const std::optional<std::vector<std::uint8_t>> answer = ControlAnswer(setup);
  if (!answer.has_value()) {
    umockdev_ioctl_client_complete(client, -1, EPIPE);
    return;
  }
  if (!answer->empty()) {
    UMockdevIoctlData* fields = Resolve(argument, 0, sizeof(usbdevfs_ctrltransfer));
    UMockdevIoctlData* data =
        Resolve(fields, offsetof(usbdevfs_ctrltransfer, data), request.wLength);
    std::copy(answer->begin(), answer->end(), data->data);
    umockdev_ioctl_data_unref(data);
    umockdev_ioctl_data_unref(fields);
  }
  umockdev_ioctl_client_complete(client, static_cast<long>(answer->size()), 0);
}

void EmulatedDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  auto urb = std::make_unique<Urb>();
  urb->urb = Resolve(argument, 0, sizeof(usbdevfs_urb));
  usbdevfs_urb& fields = urb->Fields();
  const bool control = fields.type == USBDEVFS_URB_TYPE_CONTROL;
  if ((!control && fields.type != USBDEVFS_URB_TYPE_BULK) ||
      (control && fields.buffer_length < 8)) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  if (fields.buffer_length > 0) {
    urb->buffer = Resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                          static_cast<std::size_t>(fields.buffer_length));
  }
  if (control) {
    // Answered at once: the setup packet heads the buffer, the data follows.
    const std::optional<std::vector<std::uint8_t>> answer = ControlAnswer(urb->buffer->data);
    const std::size_t room = static_cast<std::size_t>(fields.buffer_length) - 8;
    const std::size_t count = answer.has_value() ? std::min(answer->size(), room) : 0;
    if (answer.has_value()) {
      std::copy_n(answer->begin(), count, urb->buffer->data + 8);
    }
    fields.status = answer.has_value() ? 0 : -EPIPE;
    fields.actual_length = static_cast<int>(count);
    finished_.push_back(std::move(urb));
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  const unsigned endpoint = fields.endpoint;
  ++submitted_[endpoint];
  if ((endpoint & 0x80u) == 0 && urb->buffer != nullptr) {
    std::vector<std::uint8_t>& sink = written_[endpoint];
    sink.insert(sink.end(), urb->buffer->data, urb->buffer->data + fields.buffer_length);
  }
  inFlight_.push_back(std::move(urb));
  umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  const std::unique_ptr<Urb> finished = NextFinished();
  if (finished == nullptr) {
    umockdev_ioctl_client_complete(client, -1, unplugged_ ? ENODEV : EAGAIN);
    return;
  }
  UMockdevIoctlData* pointer = Resolve(argument, 0, sizeof(void*));
  umockdev_ioctl_data_set_ptr(pointer, 0, finished->urb);
  umockdev_ioctl_data_unref(pointer);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  gulong address = 0;
  std::memcpy(&address, argument->data, sizeof address);
  const auto found = std::find_if(
      inFlight_.begin(), inFlight_.end(),
      [&](const std::unique_ptr<Urb>& urb) { return urb->urb->client_addr == address; });
  if (found == inFlight_.end()) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  (*found)->Fields().status = -ENOENT;
  (*found)->Fields().actual_length = 0;
  finished_.push_back(std::move(*found));
  inFlight_.erase(found);
  umockdev_ioctl_client_complete(client, 0, 0);
}

std::unique_ptr<EmulatedDevice::Urb> EmulatedDevice::NextFinished() {
  if (!finished_.empty()) {
    std::unique_ptr<Urb> urb = std::move(finished_.front());
    finished_.pop_front();
    return urb;
  }
  for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
    usbdevfs_urb& fields = (*it)->Fields();
    const unsigned endpoint = fields.endpoint;
    const auto failure = transferFailures_.find(endpoint);
    if (unplugged_) {
      fields.status = -ENODEV;
      fields.actual_length = 0;
    } else if (failure != transferFailures_.end()) {
      fields.status = failure->second;
      fields.actual_length = 0;
      transferFailures_.erase(failure);
    } else if ((endpoint & 0x80u) == 0) {
      fields.status = 0;
      fields.actual_length = fields.buffer_length;
    } else if (!inQueue_.empty()) {
      const std::vector<std::uint8_t>& chunk = inQueue_.front();
      const auto room = static_cast<std::size_t>(fields.buffer_length);
      const std::size_t count = std::min(chunk.size(), room);
      std::copy_n(chunk.begin(), count, (*it)->buffer->data);
      fields.actual_length = static_cast<int>(count);
      fields.status = chunk.size() > room ? -EOVERFLOW : 0;
      inQueue_.pop_front();
    } else {
      continue;  // a read that waits for data
    }
    std::unique_ptr<Urb> urb = std::move(*it);
    inFlight_.erase(it);
    return urb;
  }
  return nullptr;
}

void EmulatedDevice::Unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
}

EmulatedBus::EmulatedBus() : testbed_(umockdev_testbed_new()) {
  if (testbed_ == nullptr) {
    throw std::runtime_error("umockdev could not set up a test bed");
  }
}

EmulatedBus::~EmulatedBus() {
  // No callback of a device may run once it is gone: wait until the code
  // under test let go of every device node.
  for (const std::unique_ptr<EmulatedDevice>& device : devices_) {
    device->WaitClosed();
  }
  g_object_unref(testbed_);
  devices_.clear();
}

EmulatedDevice& EmulatedBus::Plug(const probemodel::ProbeDesign& design,
                                  const PlugOptions& options) {
  auto device = std::make_unique<EmulatedDevice>(design, nextAddress_++, options);
  // The node answers before the device is announced, so that opening it works
  // as soon as libusb learns of it.
  if (!umockdev_testbed_attach_ioctl(testbed_, device->devNode_.c_str(), device->handler_,
                                     nullptr)) {
    throw std::runtime_error("umockdev could not serve " + device->devNode_);
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  device->socketPath_ = std::string(root) + "/ioctl" + device->devNode_;
  g_free(root);
  if (othersAdmitted_) {
    Admit(*device);
  }
  if (!umockdev_testbed_add_from_string(testbed_, device->description_.c_str(), nullptr)) {
    throw std::runtime_error("umockdev could not add " + device->sysPath_);
  }
  Announce(device->sysPath_, "add");
  devices_.push_back(std::move(device));
  return *devices_.back();
}

void EmulatedBus::Unplug(EmulatedDevice& device) {
  device.Unplug();
  Announce(device.sysPath_, "remove");
  umockdev_testbed_remove_device(testbed_, device.sysPath_.c_str());
}

void EmulatedBus::Announce(const std::string& sysPath, const char* action) {
  std::lock_guard lock(announcing_);
  umockdev_testbed_uevent(testbed_, sysPath.c_str(), action);
}

std::unique_lock<std::mutex> EmulatedBus::HoldAnnouncements() {
  return std::unique_lock(announcing_);
}

void EmulatedBus::AdmitOtherUsers() {
  othersAdmitted_ = true;
  // Their udev monitors bind sockets in the test bed's root, as umockdev
  // stands in for netlink there.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  const int rootChanged = chmod(root, 01777);
  g_free(root);
  if (rootChanged != 0) {
    throw std::runtime_error("could not open the test bed to other users");
  }
  for (const std::unique_ptr<EmulatedDevice>& device : devices_) {
    Admit(*device);
  }
}

// umockdev's preload library connects to a node's emulation even when opening
// the node itself was denied, and ends the process when it cannot; the node
// file keeps root's rw-r--r--, which is what denies the open.
void EmulatedBus::Admit(const EmulatedDevice& device) const {
  if (chmod(device.socketPath_.c_str(), 0666) != 0) {
    throw std::runtime_error("could not open " + device.socketPath_ + " to other users");
  }
}

}  // namespace kitusb_test
