#include "tests/kit_libusb/emulated_bus.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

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

namespace kitusb_test {
namespace {

// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = std::chrono::seconds(10);

std::string Hex(std::initializer_list<unsigned> bytes) {
  std::string text;
  char digits[3];
  for (unsigned byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte & 0xFFu);
    text += digits;
  }
  return text;
}

// Device descriptor, then the one configuration: interface 1 (vendor class)
// with bulk endpoints 0x01 OUT and 0x83 IN of 64 bytes.
std::string Descriptors(unsigned vendorId, unsigned productId) {
  return Hex({0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, vendorId & 0xFFu, vendorId >> 8u,
              productId & 0xFFu, productId >> 8u, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01}) +
         Hex({0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}) +
         Hex({0x09, 0x04, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00}) +
         Hex({0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00}) +
         Hex({0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00});
}

std::string DevNode(int address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  return node;
}

std::string Description(const std::string& sysPath, const std::string& devNode,
                        std::uint16_t vendorId, std::uint16_t productId, int address) {
  const std::string number = std::to_string(address);
  return "P: " + sysPath.substr(std::strlen("/sys")) + "\n" +  //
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
         number + "\\n\n" +  //
         "A: bConfigurationValue=1\\n\n"
         "A: speed=480\\n\n"
         "H: descriptors=" +
         Descriptors(vendorId, productId) + "\n";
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

EmulatedDevice::EmulatedDevice(std::uint16_t vendorId, std::uint16_t productId, int address)
    : sysPath_("/sys/devices/usb1/1-" + std::to_string(address)),
      devNode_(DevNode(address)),
      description_(Description(sysPath_, devNode_, vendorId, productId, address)),
      handler_(umockdev_ioctl_base_new()) {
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
      controlRequests_.push_back({ControlRequest::kClaim, Read<unsigned>(argument)});
      break;
    case USBDEVFS_DISCONNECT_CLAIM:
      controlRequests_.push_back(
          {ControlRequest::kClaim, Read<usbdevfs_disconnect_claim>(argument).interface});
      break;
    case USBDEVFS_RELEASEINTERFACE:
      controlRequests_.push_back({ControlRequest::kRelease, Read<unsigned>(argument)});
      break;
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

void EmulatedDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  auto urb = std::make_unique<Urb>();
  urb->urb = Resolve(argument, 0, sizeof(usbdevfs_urb));
  const usbdevfs_urb& fields = urb->Fields();
  if (fields.type != USBDEVFS_URB_TYPE_BULK) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  if (fields.buffer_length > 0) {
    urb->buffer = Resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                          static_cast<std::size_t>(fields.buffer_length));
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
  discarded_.push_back(std::move(*found));
  inFlight_.erase(found);
  umockdev_ioctl_client_complete(client, 0, 0);
}

std::unique_ptr<EmulatedDevice::Urb> EmulatedDevice::NextFinished() {
  if (!discarded_.empty()) {
    std::unique_ptr<Urb> urb = std::move(discarded_.front());
    discarded_.pop_front();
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

EmulatedDevice& EmulatedBus::Plug(std::uint16_t vendorId, std::uint16_t productId) {
  auto device = std::make_unique<EmulatedDevice>(vendorId, productId, nextAddress_++);
  // The node answers before the device is announced, so that opening it works
  // as soon as libusb learns of it.
  if (!umockdev_testbed_attach_ioctl(testbed_, device->devNode_.c_str(), device->handler_,
                                     nullptr) ||
      !umockdev_testbed_add_from_string(testbed_, device->description_.c_str(), nullptr)) {
    throw std::runtime_error("umockdev could not add " + device->sysPath_);
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  device->socketPath_ = std::string(root) + "/ioctl" + device->devNode_;
  g_free(root);
  umockdev_testbed_uevent(testbed_, device->sysPath_.c_str(), "add");
  devices_.push_back(std::move(device));
  return *devices_.back();
}

void EmulatedBus::Unplug(EmulatedDevice& device) {
  device.Unplug();
  umockdev_testbed_uevent(testbed_, device.sysPath_.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, device.sysPath_.c_str());
}

}  // namespace kitusb_test
