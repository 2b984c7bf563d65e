/*
 * Emulates a Linux usbfs device node through umockdev's ioctl handler. Each ioctl is answered
 * under mutex_ by Handle, which answers descriptor and control requests from the layout, keeps
 * interface claims, bound drivers, alternate settings and halts, and queues bulk URBs in pending_.
 * Bulk data moves packet by packet between pending URBs and the UsbFunction, both at submit time
 * and in the worker thread (Run). Finish stamps status and length and moves a URB to its client's
 * finished queue, where a reap hands it back. A FIFO made by MakeNode stands in for the node, and
 * UpdateReadiness keeps it empty exactly while something can be reaped or the device is unplugged.
 */
#include "emulation/usbfs/usbfs_device.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace usbemu {
namespace {

// Bytes of a control setup packet: bRequestType, bRequest, then wValue, wIndex and wLength, each
// little-endian.
constexpr std::size_t kSetupSize = 8;
// One page: the smallest pipe, which a single byte fills.
constexpr int kReadinessPipeSize = 4096;

// Decimal number zero-padded to `width` digits, e.g. Padded(3, 3) gives "003", as the bus and
// device parts of the node path use it.
std::string Padded(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// Four lower-case hex digits of the low 16 bits, e.g. 0xab gives "00ab" and 0x10000 gives "0000".
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

// The udev PRODUCT property: vendor, product and release in unpadded hex.
std::string ProductProperty(const DeviceLayout& layout) {
  // Vendor 0x0001, product 0x00ab and release 0x0100 give "1/ab/100"; 24 bytes hold three
  // four-digit fields, two slashes and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%x/%x/%x", layout.vendorId, layout.productId,
                layout.deviceRelease);
  return text;
}

// The ioctl's argument data at `offset`, copied from the client and written
// back when the request completes; null for a null pointer there.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

// Copies a Field-sized value out of the client's argument, then drops the reference Resolve took;
// nullopt when the pointer can't be resolved, which callers answer with EFAULT.
template <class Field>
std::optional<Field> Read(UMockdevIoctlData* argument) {
  UMockdevIoctlData* resolved = Resolve(argument, 0, sizeof(Field));
  if (resolved == nullptr) return std::nullopt;
  Field value{};
  std::memcpy(&value, resolved->data, sizeof value);
  umockdev_ioctl_data_unref(resolved);
  return value;
}

// Writes `value` into the client's argument copy, which reaches the client when the request
// completes; false when it can't be resolved.
template <class Field>
bool Write(UMockdevIoctlData* argument, const Field& value) {
  UMockdevIoctlData* resolved = Resolve(argument, 0, sizeof(Field));
  if (resolved == nullptr) return false;
  std::memcpy(resolved->data, &value, sizeof value);
  umockdev_ioctl_data_unref(resolved);
  return true;
}

}  // namespace

// A URB under way. The copies stay with umockdev, which writes them back to
// the client when the URB is reaped.
struct UsbfsDevice::Urb {
  // The submitting client: Finish queues the URB only for it, and ForgetClosed drops it with that
  // client.
  UMockdevIoctlClient* client = nullptr;
  UMockdevIoctlData* urb = nullptr;     // struct usbdevfs_urb (one reference)
  UMockdevIoctlData* buffer = nullptr;  // its data (one reference; null when empty)
  // Bytes moved so far. For a control URB this counts the data stage after the setup packet; for a
  // bulk URB it is the filled prefix of the buffer. Finish reports it as actual_length.
  std::size_t filled = 0;

  Urb() = default;
  Urb(const Urb&) = delete;
  Urb& operator=(const Urb&) = delete;
  // Drops the references Submit took, so a URB destroyed without being reaped, e.g. of a closed
  // client, still releases its copies.
  ~Urb() {
    if (buffer != nullptr) umockdev_ioctl_data_unref(buffer);
    if (urb != nullptr) umockdev_ioctl_data_unref(urb);
  }
  // A view of the resolved copy in place: status and actual_length written through it reach the
  // client when the URB is reaped.
  usbdevfs_urb& Fields() const { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
  std::uint8_t* Data() const { return buffer != nullptr ? buffer->data : nullptr; }
  // buffer_length as submitted, or 0 when no buffer was resolved.
  std::size_t Length() const {
    return buffer != nullptr ? static_cast<std::size_t>(Fields().buffer_length) : 0;
  }
};

// An open of the node: the URBs it may reap.
struct UsbfsDevice::Client {
  // Completed URBs in completion order; a reap takes from the front.
  std::deque<std::unique_ptr<Urb>> finished;
};

// Both descriptors are built once, so every later answer gives the same bytes. For bus 1, port 2
// and address 5, the paths end in ".../usb1/1-2" and "/dev/bus/usb/001/005". The starting settings
// and bound drivers come from the layout. The signal handlers and the worker capture `this`, so
// the destructor must stop both.
UsbfsDevice::UsbfsDevice(DeviceLayout layout, UsbFunction& function, int busNumber, int address,
                         int port)
    : layout_(std::move(layout)),
      function_(function),
      busNumber_(busNumber),
      address_(address),
      sysPath_("/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(busNumber) + "/" +
               std::to_string(busNumber) + "-" + std::to_string(port)),
      devNode_("/dev/bus/usb/" + Padded(busNumber, 3) + "/" + Padded(address, 3)),
      handler_(umockdev_ioctl_base_new()),
      deviceDescriptor_(DeviceDescriptor(layout_)),
      configurationDescriptor_(ConfigurationDescriptor(layout_)) {
  for (const auto& [interface, setting] : layout_.leftAtSettings) {
    alternateSettings_[interface] = setting;
  }
  for (const auto& [interface, driver] : layout_.kernelDrivers) boundDrivers_[interface] = driver;
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::OnIoctl), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsDevice::OnConnected), this);
  // Started last, once every member the worker reads is built.
  worker_ = std::thread([this] { Run(); });
}

// The worker is stopped and joined first, then the ioctl handlers are disconnected. Next go the
// client references Track took and the URBs with their data references, and last the handler
// itself.
UsbfsDevice::~UsbfsDevice() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  g_signal_handlers_disconnect_by_data(handler_, this);
  for (auto& [client, state] : clients_) g_object_unref(client);
  pending_.clear();
  clients_.clear();
  g_object_unref(handler_);
  if (readinessFd_ >= 0) close(readinessFd_);
}

// Renders the device as a umockdev record: a P: line with the sysfs path minus "/sys", E:
// properties, A: attributes, the H: descriptors, then one record per interface at its current
// setting. For bus 1 and address 5 the minor is 0 * 128 + 5 - 1 = 4.
std::string UsbfsDevice::Description() const {
  std::lock_guard lock(mutex_);
  const std::string bus = Padded(busNumber_, 3);
  const std::string device = Padded(address_, 3);
  const int minor = (busNumber_ - 1) * 128 + address_ - 1;
  const auto line = [](const char* kind, const std::string& name, const std::string& value) {
    return std::string(kind) + ": " + name + "=" + value + "\n";
  };
  // A sysfs value's trailing newline is written as a literal backslash-n in the record.
  const auto attribute = [&](const std::string& name, const std::string& value) {
    return line("A", name, value + "\\n");
  };
  // No N: line: the node is the device's own (MakeNode), there before the
  // device is added, as umockdev would only make it after announcing the
  // device.
  std::string text = "P: " + sysPath_.substr(std::strlen("/sys")) + "\n";
  text += line("E", "SUBSYSTEM", "usb") + line("E", "DEVTYPE", "usb_device") +
          line("E", "DRIVER", "usb") + line("E", "DEVNAME", devNode_) + line("E", "BUSNUM", bus) +
          line("E", "DEVNUM", device) + line("E", "MAJOR", "189") +
          line("E", "MINOR", std::to_string(minor)) +
          line("E", "PRODUCT", ProductProperty(layout_)) + line("E", "TYPE", "0/0/0");
  // devpath is the text after the last '-', e.g. "2" for ".../1-2". bNumInterfaces is read from
  // byte 4 of the configuration descriptor, so it matches what GET_DESCRIPTOR returns.
  text += attribute("busnum", std::to_string(busNumber_)) +
          attribute("devnum", std::to_string(address_)) +
          attribute("devpath", sysPath_.substr(sysPath_.rfind('-') + 1)) +
          attribute("dev", "189:" + std::to_string(minor)) +
          attribute("speed", std::to_string(layout_.speedMbps)) + attribute("version", " 2.00") +
          attribute("idVendor", Hex4(layout_.vendorId)) +
          attribute("idProduct", Hex4(layout_.productId)) +
          attribute("bcdDevice", Hex4(layout_.deviceRelease)) + attribute("bDeviceClass", "00") +
          attribute("bDeviceSubClass", "00") + attribute("bDeviceProtocol", "00") +
          attribute("bMaxPacketSize0", "64") + attribute("bNumConfigurations", "1") +
          attribute("bConfigurationValue", "1") +
          attribute("bNumInterfaces", " " + std::to_string(configurationDescriptor_[4])) +
          attribute("bmAttributes", "80") +
          attribute("bMaxPower", std::to_string(layout_.maxPowerMilliamps) + "mA") +
          attribute("maxchild", "0");
  // The kernel has no attribute for a string the device lacks.
  const std::pair<const char*, const std::string*> strings[] = {
      {"manufacturer", &layout_.manufacturer},
      {"product", &layout_.product},
      {"serial", &layout_.serialNumber}};
  for (const auto& [name, value] : strings) {
    if (!value->empty()) text += attribute(name, *value);
  }
  // The H: blob is the device descriptor followed by the whole configuration, in HexOf's spelling.
  std::vector<std::uint8_t> descriptors = deviceDescriptor_;
  descriptors.insert(descriptors.end(), configurationDescriptor_.begin(),
                     configurationDescriptor_.end());
  text += "H: descriptors=" + HexOf(descriptors) + "\n";
  // An entry for each interface, at the setting it is at, with its driver.
  for (const Interface& interface : layout_.interfaces) {
    const auto setting = alternateSettings_.find(interface.number);
    const unsigned current = setting != alternateSettings_.end() ? setting->second : 0;
    // An interface listed once per alternate setting yields only the entry for the setting it is
    // at; with none recorded, that is setting 0.
    if (interface.alternateSetting != current) continue;
    const auto driver = boundDrivers_.find(interface.number);
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%02x", interface.number);
    const std::string number = numbers;
    // bAlternateSetting is decimal space-padded to two places, e.g. " 1", while the other numbers
    // are two hex digits.
    std::snprintf(numbers, sizeof numbers, "%2u", current);
    const std::string alternate = numbers;
    std::snprintf(numbers, sizeof numbers, "%02x",
                  static_cast<unsigned>(interface.endpoints.size()));
    const std::string endpoints = numbers;
    std::snprintf(numbers, sizeof numbers, "%02x", interface.interfaceClass);
    const std::string interfaceClass = numbers;
    text += "\nP: " + InterfacePath(interface.number).substr(std::strlen("/sys")) + "\n";
    text += line("E", "SUBSYSTEM", "usb") + line("E", "DEVTYPE", "usb_interface");
    if (driver != boundDrivers_.end()) text += line("E", "DRIVER", driver->second);
    text += attribute("bInterfaceNumber", number) + attribute("bAlternateSetting", alternate) +
            attribute("bNumEndpoints", endpoints) + attribute("bInterfaceClass", interfaceClass);
  }
  return text;
}

// The device's last path part, then ":1." and the number, e.g. ".../1-2/1-2:1.0" for interface 0.
std::string UsbfsDevice::InterfacePath(unsigned number) const {
  return sysPath_ + "/" + sysPath_.substr(sysPath_.rfind('/') + 1) + ":1." + std::to_string(number);
}

// Only entries at alternate setting 0 count, so an interface with several settings gives one path.
std::vector<std::string> UsbfsDevice::InterfacePaths() const {
  std::vector<std::string> paths;
  for (const Interface& interface : layout_.interfaces) {
    if (interface.alternateSetting == 0) paths.push_back(InterfacePath(interface.number));
  }
  return paths;
}

// Makes a FIFO to act as the device node. It is created under a ".new" name, its pipe is set to
// one page, it is opened here, and it is then renamed over `path`. The kept descriptor lets
// UpdateReadiness fill or drain the pipe. Any failure closes and removes the temporary and throws.
void UsbfsDevice::MakeNode(const std::string& path) {
  const std::string made = path + ".new";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  // A leftover temporary from an earlier run would make mkfifo fail.
  unlink(made.c_str());
  if (error || mkfifo(made.c_str(), 0664) != 0) {
    const std::string reason = error ? error.message() : std::strerror(errno);
    throw std::runtime_error("cannot make the device node " + path + ": " + reason);
  }
  // A FIFO opened read-write doesn't wait for a peer and holds both ends, so this process alone
  // can write and read the readiness byte.
  const int fd = open(made.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // In place at once: there is never a moment without a node at `path`.
  if (fd < 0 || fcntl(fd, F_SETPIPE_SZ, kReadinessPipeSize) < 0 ||
      rename(made.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    if (fd >= 0) close(fd);
    unlink(made.c_str());
    throw std::runtime_error("cannot make the device node " + path + ": " + std::strerror(failure));
  }
  // Starts out matching the empty pipe; UpdateReadiness then writes the byte when no client has
  // anything to reap.
  std::lock_guard lock(mutex_);
  readinessFd_ = fd;
  ready_ = true;  // an empty pipe
  UpdateReadiness();
}

// The function calls this with its own lock released. woken_ is set under mutex_, which the worker
// holds except while waiting, so the wake either lands before the worker's next check or ends its
// wait.
void UsbfsDevice::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

// Ends every pending URB with -ENODEV and marks the device gone, so later requests other than reap
// and discard fail with ENODEV. Then it stops the worker. Readiness is updated before the
// descriptor closes, so the pipe is left empty.
void UsbfsDevice::Unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    stopping_ = true;
    while (!pending_.empty()) {
      std::unique_ptr<Urb> urb = std::move(pending_.front());
      pending_.pop_front();
      Finish(std::move(urb), -ENODEV);
    }
    UpdateReadiness();
    // Ready for good now: the clients' own opens keep the empty FIFO, and
    // nothing of the device's stays open in this process.
    if (readinessFd_ >= 0) close(readinessFd_);
    readinessFd_ = -1;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Test hook: stalls an endpoint the layout has; unknown addresses are ignored. Each pending URB on
// it ends with -EPIPE. SubmitBulk ends later ones the same way until USBDEVFS_CLEAR_HALT or a port
// reset.
void UsbfsDevice::HaltEndpoint(std::uint8_t address) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_ || FindEndpoint(layout_, address) == nullptr) return;
    halted_.insert(address);
    std::erase_if(pending_, [&](std::unique_ptr<Urb>& urb) {
      if (urb->Fields().endpoint != address) return false;
      Finish(std::move(urb), -EPIPE);
      return true;
    });
    UpdateReadiness();
  }
  changed_.notify_all();
}

// Closes show only through ForgetClosed, so this polls every 5 ms: true once no client remains,
// false at the deadline.
bool UsbfsDevice::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      ForgetClosed();
      if (clients_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the clients still connected, after dropping the closed ones.
int UsbfsDevice::OpenCount() {
  std::lock_guard lock(mutex_);
  ForgetClosed();
  return static_cast<int>(clients_.size());
}

// Empty when no kernel driver is bound. A usbfs claim doesn't show here, unlike in GETDRIVER.
std::string UsbfsDevice::KernelDriver(unsigned interface) const {
  std::lock_guard lock(mutex_);
  const auto bound = boundDrivers_.find(interface);
  return bound != boundDrivers_.end() ? bound->second : std::string();
}

// Test hook: the next ioctl with this code fails with `error` before it is handled, though it is
// still counted. One failure per code: a second call replaces the first.
void UsbfsDevice::FailNextRequest(unsigned long request, int error) {
  std::lock_guard lock(mutex_);
  requestFailures_[request] = error;
}

// Ends the earliest pending URB on the endpoint with `status`. With none pending, it arms the
// status for the next bulk submit there, one per endpoint.
void UsbfsDevice::FailNextTransfer(std::uint8_t endpoint, int status) {
  {
    std::lock_guard lock(mutex_);
    const auto pending = std::find_if(
        pending_.begin(), pending_.end(),
        [&](const std::unique_ptr<Urb>& urb) { return urb->Fields().endpoint == endpoint; });
    if (pending == pending_.end()) {
      transferFailures_[endpoint] = status;
      return;
    }
    std::unique_ptr<Urb> urb = std::move(*pending);
    pending_.erase(pending);
    Finish(std::move(urb), status);
    woken_ = true;  // a URB that waited behind it is next
    UpdateReadiness();
  }
  changed_.notify_all();
}

// Claims, releases, setting and driver changes in the order they happened, copied under the lock.
std::vector<StateRequest> UsbfsDevice::StateRequests() const {
  std::lock_guard lock(mutex_);
  return stateRequests_;
}

// How often a code reached Handle, counting the ones an armed failure rejected.
int UsbfsDevice::Requests(unsigned long request) const {
  std::lock_guard lock(mutex_);
  const auto count = requestCounts_.find(request);
  return count != requestCounts_.end() ? count->second : 0;
}

// Codes Handle did not know, in arrival order, each answered ENOTTY.
std::vector<unsigned long> UsbfsDevice::UnknownRequests() const {
  std::lock_guard lock(mutex_);
  return unknownRequests_;
}

// Bulk URBs per endpoint that passed the endpoint and claim checks. This includes ones ended at
// once by a halt or an armed failure.
int UsbfsDevice::Submitted(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto count = submitted_.find(endpoint);
  return count != submitted_.end() ? count->second : 0;
}

// Relies on changed_ being notified after each ioctl and each state change; false when no URB on
// the endpoint was pending within `limit`.
bool UsbfsDevice::WaitForPending(std::uint8_t endpoint, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(pending_.begin(), pending_.end(), [&](const std::unique_ptr<Urb>& urb) {
      return urb->Fields().endpoint == endpoint;
    });
  });
}

// Runs on umockdev's side for each ioctl. Everything up to the answer happens under mutex_; the
// notify and the completion come after unlocking, and completion writes the resolved argument data
// back to the client. TRUE marks the request as handled.
gboolean UsbfsDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& device = *static_cast<UsbfsDevice*>(self);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  Answer answer;
  {
    std::lock_guard lock(device.mutex_);
    device.ForgetClosed();
    device.Track(client);
    answer = device.Handle(client, request, argument);
    device.UpdateReadiness();
  }
  device.changed_.notify_all();
  umockdev_ioctl_client_complete(client, answer.result, answer.error);
  return TRUE;
}

// Registers a client as it opens the node, so it counts in OpenCount and WaitClosed before its
// first ioctl.
void UsbfsDevice::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& device = *static_cast<UsbfsDevice*>(self);
  std::lock_guard lock(device.mutex_);
  device.Track(client);
}

// Takes one reference per client, held until ForgetClosed or the destructor drops it; a repeat
// call for the same client does nothing.
void UsbfsDevice::Track(UMockdevIoctlClient* client) {
  if (clients_.count(client) != 0) return;
  clients_.emplace(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), std::make_unique<Client>());
}

// A close of the node, as the kernel sees it: the client's claims go, and so
// do its URBs, reaped or not. umockdev tells of a close only through the
// client's state, which is looked at whenever the device is about to act.
void UsbfsDevice::ForgetClosed() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    UMockdevIoctlClient* client = it->first;
    if (umockdev_ioctl_client_get_connected(client)) {
      ++it;
      continue;
    }
    // Its pending URBs go without Finish, and ~Urb drops their data references.
    std::erase_if(pending_, [&](const std::unique_ptr<Urb>& urb) { return urb->client == client; });
    std::erase_if(claims_, [&](const auto& claim) {
      if (claim.second != client) return false;
      // Once pulled out, the function hears nothing more.
      if (!unplugged_) function_.InterfaceClaimed(static_cast<std::uint8_t>(claim.first), false);
      return true;
    });
    // Erased before the unref, since the key is the pointer being released.
    it = clients_.erase(it);
    g_object_unref(client);
  }
}

// Counts the request, then lets an armed failure take precedence over everything else. Reap and
// discard still work after an unplug, so a client can collect its -ENODEV URBs. Every other
// request then fails with ENODEV, and an argument that can't be resolved answers EFAULT.
UsbfsDevice::Answer UsbfsDevice::Handle(UMockdevIoctlClient* client, unsigned long request,
                                        UMockdevIoctlData* argument) {
  ++requestCounts_[request];
  if (const auto failure = requestFailures_.find(request); failure != requestFailures_.end()) {
    const int error = failure->second;
    requestFailures_.erase(failure);
    return {-1, error};
  }
  switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, argument);
    case USBDEVFS_DISCARDURB:
      return Discard(client, argument);
    default:
      break;
  }
  if (unplugged_) return {-1, ENODEV};
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      const std::uint32_t capabilities =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      return Write(argument, capabilities) ? Answer{} : Answer{-1, EFAULT};
    }
    case USBDEVFS_GETDRIVER:
      return GetDriver(argument);
    case USBDEVFS_IOCTL: {
      const auto command = Read<usbdevfs_ioctl>(argument);
      return command ? DriverRequest(*command) : Answer{-1, EFAULT};
    }
    case USBDEVFS_CONNECTINFO: {
      usbdevfs_connectinfo info{};
      info.devnum = static_cast<unsigned>(address_);
      return Write(argument, info) ? Answer{} : Answer{-1, EFAULT};
    }
#ifdef USBDEVFS_GET_SPEED
    case USBDEVFS_GET_SPEED:
      // 480 Mbps or more reports high speed, anything less full speed, e.g. the default 12.
      return {layout_.speedMbps >= 480 ? USB_SPEED_HIGH : USB_SPEED_FULL, 0};
#endif
    case USBDEVFS_CLAIMINTERFACE: {
      const auto interface = Read<unsigned>(argument);
      return interface ? Claim(client, *interface) : Answer{-1, EFAULT};
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto claim = Read<usbdevfs_disconnect_claim>(argument);
      return claim ? DisconnectClaim(client, *claim) : Answer{-1, EFAULT};
    }
    case USBDEVFS_RELEASEINTERFACE: {
      const auto interface = Read<unsigned>(argument);
      return interface ? Release(client, *interface) : Answer{-1, EFAULT};
    }
    case USBDEVFS_SETINTERFACE: {
      const auto setting = Read<usbdevfs_setinterface>(argument);
      return setting ? SetInterface(client, *setting) : Answer{-1, EFAULT};
    }
    case USBDEVFS_SETCONFIGURATION: {
      const auto value = Read<unsigned>(argument);
      if (!value) return {-1, EFAULT};
      // Only configuration 1 exists; setting it again succeeds and changes nothing.
      return *value == 1 ? Answer{} : Answer{-1, EINVAL};
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      const auto endpoint = Read<unsigned>(argument);
      if (!endpoint) return {-1, EFAULT};
      // Both requests claim the endpoint's interface first and fail as a claim would.
      const Answer claimed = ClaimForEndpoint(client, *endpoint);
      // Only a clear of the halt ends it; a reset of the endpoint is the
      // host's own toggle.
      if (claimed.result == 0 && request == USBDEVFS_CLEAR_HALT) {
        halted_.erase(static_cast<std::uint8_t>(*endpoint));
        stateRequests_.push_back({StateRequest::kClearHalt, *endpoint});
      }
      return claimed;
    }
    case USBDEVFS_CONTROL:
      return Control(argument);
    case USBDEVFS_SUBMITURB:
      return Submit(client, argument);
    case USBDEVFS_RESET:
      return PortReset();
    default:
      unknownRequests_.push_back(request);
      return {-1, ENOTTY};
  }
}

// True for a listed number whichever alternate settings it has.
bool UsbfsDevice::HasInterface(unsigned number) const {
  return std::any_of(layout_.interfaces.begin(), layout_.interfaces.end(),
                     [&](const Interface& interface) { return interface.number == number; });
}

// The kernel claims an interface for usbfs only while no kernel driver is
// bound to it, unless told to unbind that driver first.
UsbfsDevice::Answer UsbfsDevice::Claim(UMockdevIoctlClient* client, unsigned interface,
                                       bool disconnect) {
  // A repeat claim by the holder succeeds; a claim by another client gets EBUSY.
  if (!HasInterface(interface)) return {-1, ENOENT};
  if (const auto claim = claims_.find(interface); claim != claims_.end()) {
    return claim->second == client ? Answer{} : Answer{-1, EBUSY};
  }
  // When unbinding is allowed, kDisconnectDriver is recorded before kClaim.
  if (boundDrivers_.count(interface) != 0) {
    if (!disconnect) return {-1, EBUSY};
    boundDrivers_.erase(interface);
    stateRequests_.push_back({StateRequest::kDisconnectDriver, interface});
  }
  claims_.emplace(interface, client);
  stateRequests_.push_back({StateRequest::kClaim, interface});
  // Reached only for a new claim, so the function isn't told twice.
  function_.InterfaceClaimed(static_cast<std::uint8_t>(interface), true);
  return {};
}

UsbfsDevice::Answer UsbfsDevice::DisconnectClaim(UMockdevIoctlClient* client,
                                                 const usbdevfs_disconnect_claim& claim) {
  // IF_DRIVER unbinds only the named driver, EXCEPT_DRIVER any other, and no flag whatever is
  // bound. E.g. driver A bound, EXCEPT_DRIVER naming A: disconnect is false and Claim answers
  // EBUSY. The comparison stops at the field's size.
  const auto bound = boundDrivers_.find(claim.interface);
  const bool named = bound != boundDrivers_.end() &&
                     std::strncmp(bound->second.c_str(), claim.driver, sizeof claim.driver) == 0;
  const bool disconnect = (claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0       ? named
                          : (claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0 ? !named
                                                                                         : true;
  return Claim(client, claim.interface, disconnect);
}

// The driver bound to an interface: "usbfs" while a program has it claimed.
UsbfsDevice::Answer UsbfsDevice::GetDriver(UMockdevIoctlData* argument) {
  // Resolved in place, so the name written into `fields` reaches the client on completion.
  UMockdevIoctlData* request = Resolve(argument, 0, sizeof(usbdevfs_getdriver));
  if (request == nullptr) return {-1, EFAULT};
  auto& fields = *reinterpret_cast<usbdevfs_getdriver*>(request->data);
  const auto bound = boundDrivers_.find(fields.interface);
  Answer answer;
  if (!HasInterface(fields.interface)) {
    answer = {-1, EINVAL};
  } else if (claims_.count(fields.interface) != 0) {
    std::snprintf(fields.driver, sizeof fields.driver, "usbfs");
  } else if (bound != boundDrivers_.end()) {
    std::snprintf(fields.driver, sizeof fields.driver, "%s", bound->second.c_str());
  } else {
    // ENODATA when the interface is neither claimed nor bound.
    answer = {-1, ENODATA};
  }
  umockdev_ioctl_data_unref(request);
  return answer;
}

// USBDEVFS_IOCTL: unbinding the kernel driver of an interface, or letting
// drivers bind to it (which answers 1 when one did).
UsbfsDevice::Answer UsbfsDevice::DriverRequest(const usbdevfs_ioctl& command) {
  const auto interface = static_cast<unsigned>(command.ifno);
  // ioctl_code is an int; going through unsigned keeps a code with the top bit set from
  // sign-extending before it is compared with the request constants.
  const auto code = static_cast<unsigned long>(static_cast<unsigned>(command.ioctl_code));
  if (code != USBDEVFS_DISCONNECT && code != USBDEVFS_CONNECT) return {-1, ENOTTY};
  if (!HasInterface(interface)) return {-1, EINVAL};
  if (code == USBDEVFS_DISCONNECT) {
    if (boundDrivers_.erase(interface) == 0) return {-1, ENODATA};
    stateRequests_.push_back({StateRequest::kDisconnectDriver, interface});
    return {};
  }
  // Binding needs the interface free of usbfs and drivers. kConnectDriver is recorded even when no
  // driver matches, which answers 0.
  if (claims_.count(interface) != 0 || boundDrivers_.count(interface) != 0) return {-1, EBUSY};
  stateRequests_.push_back({StateRequest::kConnectDriver, interface});
  const auto matching = layout_.kernelDrivers.find(static_cast<std::uint8_t>(interface));
  if (matching == layout_.kernelDrivers.end()) return {};
  boundDrivers_[interface] = matching->second;
  return {1, 0};
}

// Only the holder may release; anyone else, or an unclaimed interface, gets EINVAL. The setting
// the interface was left at stays recorded.
UsbfsDevice::Answer UsbfsDevice::Release(UMockdevIoctlClient* client, unsigned interface) {
  const auto claim = claims_.find(interface);
  if (claim == claims_.end() || claim->second != client) return {-1, EINVAL};
  claims_.erase(claim);
  stateRequests_.push_back({StateRequest::kRelease, interface});
  function_.InterfaceClaimed(static_cast<std::uint8_t>(interface), false);
  return {};
}

// The pair of number and setting must be a listed entry. The interface is claimed first, so
// another holder or a bound driver stops the change with EBUSY.
UsbfsDevice::Answer UsbfsDevice::SetInterface(UMockdevIoctlClient* client,
                                              const usbdevfs_setinterface& setting) {
  const bool exists = std::any_of(layout_.interfaces.begin(), layout_.interfaces.end(),
                                  [&](const Interface& candidate) {
                                    return candidate.number == setting.interface &&
                                           candidate.alternateSetting == setting.altsetting;
                                  });
  if (!exists) return {-1, EINVAL};
  if (const Answer claimed = Claim(client, setting.interface); claimed.result != 0) return claimed;
  alternateSettings_[setting.interface] = setting.altsetting;
  stateRequests_.push_back({StateRequest::kSetInterface, setting.interface, setting.altsetting});
  return {};
}

// Like the kernel, a request on an endpoint claims its interface for the
// client when nobody holds it.
UsbfsDevice::Answer UsbfsDevice::ClaimForEndpoint(UMockdevIoctlClient* client, unsigned endpoint) {
  const Interface* interface = InterfaceOfEndpoint(layout_, static_cast<std::uint8_t>(endpoint));
  // An address above 0xFF would truncate to a real endpoint in the lookup's cast, so it is refused
  // after it.
  if (interface == nullptr || endpoint > 0xFF) return {-1, ENOENT};
  return Claim(client, interface->number);
}

// The function hears of the reset before it hears of the lost claims. Settings fall back to 0 and
// pending URBs end with -ESHUTDOWN, while bound kernel drivers are left as they are.
UsbfsDevice::Answer UsbfsDevice::PortReset() {
  function_.PortReset();
  // The kernel unbinds usbfs from every interface around a reset: claims go
  // (libusb claims again for the handle that asked), and transfers under way
  // end as the endpoints are flushed.
  for (const auto& [interface, client] : claims_) {
    function_.InterfaceClaimed(static_cast<std::uint8_t>(interface), false);
  }
  claims_.clear();
  alternateSettings_.clear();
  halted_.clear();  // a reset clears every halt
  while (!pending_.empty()) {
    std::unique_ptr<Urb> urb = std::move(pending_.front());
    pending_.pop_front();
    Finish(std::move(urb), -ESHUTDOWN);
  }
  return {};
}

// A synchronous control transfer: the fields are packed into a setup packet and answered by
// StandardRequest. The data stage is resolved at the struct's data pointer for wLength bytes. A
// stall answers EPIPE, an IN answers the reply's length, which may be under wLength, and an OUT
// answers all of wLength.
UsbfsDevice::Answer UsbfsDevice::Control(UMockdevIoctlData* argument) {
  UMockdevIoctlData* transfer = Resolve(argument, 0, sizeof(usbdevfs_ctrltransfer));
  if (transfer == nullptr) return {-1, EFAULT};
  usbdevfs_ctrltransfer fields{};
  std::memcpy(&fields, transfer->data, sizeof fields);
  const std::uint8_t setup[kSetupSize] = {
      fields.bRequestType,          fields.bRequest,
      std::uint8_t(fields.wValue),  std::uint8_t(fields.wValue >> 8u),
      std::uint8_t(fields.wIndex),  std::uint8_t(fields.wIndex >> 8u),
      std::uint8_t(fields.wLength), std::uint8_t(fields.wLength >> 8u)};
  UMockdevIoctlData* data =
      fields.wLength > 0 ? Resolve(transfer, offsetof(usbdevfs_ctrltransfer, data), fields.wLength)
                         : nullptr;
  Answer answer{-1, EPIPE};
  if (fields.wLength > 0 && data == nullptr) {
    answer = {-1, EFAULT};
  } else if (const auto reply = StandardRequest(setup); reply) {
    if ((fields.bRequestType & USB_DIR_IN) != 0) {
      std::copy(reply->begin(), reply->end(), data->data);
      answer = {static_cast<long>(reply->size()), 0};
    } else {
      answer = {fields.wLength, 0};
    }
  }
  if (data != nullptr) umockdev_ioctl_data_unref(data);
  umockdev_ioctl_data_unref(transfer);
  return answer;
}

// Answers the standard requests of endpoint 0: the reply bytes for an IN, an empty vector for an
// accepted OUT, nullopt for a stall. The key puts bRequestType above bRequest. Replies are cut to
// wLength, e.g. a configuration request with wLength 9 gets its first 9 bytes, the header carrying
// wTotalLength.
std::optional<std::vector<std::uint8_t>> UsbfsDevice::StandardRequest(const std::uint8_t* setup) {
  const unsigned requestType = setup[0];
  const unsigned request = setup[1];
  const unsigned value = setup[2] | (setup[3] << 8u);
  const unsigned index = setup[4] | (setup[5] << 8u);
  const std::size_t length = setup[6] | (setup[7] << 8u);
  std::optional<std::vector<std::uint8_t>> reply;
  switch (requestType << 8u | request) {
    case (USB_DIR_IN | USB_RECIP_DEVICE) << 8u | USB_REQ_GET_DESCRIPTOR:
      switch (value >> 8u) {
        case USB_DT_DEVICE:
          reply = deviceDescriptor_;
          break;
        case USB_DT_CONFIG:
          // Only index 0, the one configuration, exists.
          if ((value & 0xFFu) == 0) reply = configurationDescriptor_;
          break;
        case USB_DT_STRING:
          // The low byte is the string index; wIndex is not looked at, and StringDescriptor's
          // nullopt becomes a stall.
          reply = StringDescriptor(layout_, static_cast<std::uint8_t>(value & 0xFFu));
          break;
        default:
          break;  // a full-speed device has no qualifier, and no BOS before USB 2.01
      }
      break;
    case (USB_DIR_IN | USB_RECIP_DEVICE) << 8u | USB_REQ_GET_STATUS:
      reply = std::vector<std::uint8_t>{0, 0};  // bus powered, no remote wakeup
      break;
    case (USB_DIR_IN | USB_RECIP_INTERFACE) << 8u | USB_REQ_GET_STATUS:
      if (HasInterface(index)) reply = std::vector<std::uint8_t>{0, 0};
      break;
    case (USB_DIR_IN | USB_RECIP_ENDPOINT) << 8u | USB_REQ_GET_STATUS:
      if (FindEndpoint(layout_, static_cast<std::uint8_t>(index)) != nullptr) {
        reply = std::vector<std::uint8_t>{0, 0};  // not halted
      }
      break;
    case (USB_DIR_IN | USB_RECIP_DEVICE) << 8u | USB_REQ_GET_CONFIGURATION:
      reply = std::vector<std::uint8_t>{1};
      break;
    case (USB_DIR_OUT | USB_RECIP_DEVICE) << 8u | USB_REQ_SET_CONFIGURATION:
      if (value == 1) reply = std::vector<std::uint8_t>{};
      break;
    case (USB_DIR_IN | USB_RECIP_INTERFACE) << 8u | USB_REQ_GET_INTERFACE:
      if (HasInterface(index)) {
        // operator[] reads the current setting, adding a 0 entry for an interface never set.
        reply = std::vector<std::uint8_t>{static_cast<std::uint8_t>(alternateSettings_[index])};
      }
      break;
    case (USB_DIR_OUT | USB_RECIP_ENDPOINT) << 8u | USB_REQ_CLEAR_FEATURE:
      // Accepted for any listed endpoint; unlike USBDEVFS_CLEAR_HALT, it leaves halted_ as it is.
      if (FindEndpoint(layout_, static_cast<std::uint8_t>(index)) != nullptr) {
        reply = std::vector<std::uint8_t>{};
      }
      break;
    default:
      break;  // vendor and class requests: the device knows none on its control pipe
  }
  if (reply && reply->size() > length) reply->resize(length);
  return reply;
}

// Resolves the URB struct and, for a non-empty buffer, the bytes its buffer pointer names. Both
// references move into the Urb, so an early return frees them. A rejected submit is never reaped.
UsbfsDevice::Answer UsbfsDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  auto urb = std::make_unique<Urb>();
  urb->client = client;
  urb->urb = Resolve(argument, 0, sizeof(usbdevfs_urb));
  if (urb->urb == nullptr) return {-1, EFAULT};
  const usbdevfs_urb& fields = urb->Fields();
  // A negative length is refused before it could become a huge size_t.
  if (fields.buffer_length < 0) return {-1, EINVAL};
  if (fields.buffer_length > 0) {
    urb->buffer = Resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                          static_cast<std::size_t>(fields.buffer_length));
    if (urb->buffer == nullptr) return {-1, EFAULT};
  }
  switch (fields.type) {
    case USBDEVFS_URB_TYPE_CONTROL:
      return SubmitControl(std::move(urb));
    case USBDEVFS_URB_TYPE_BULK:
      return SubmitBulk(std::move(urb));
    default:
      return {-1, EINVAL};  // the device has no interrupt or isochronous endpoints
  }
}

// The buffer holds the 8-byte setup packet followed by the data stage, so wLength must fit after
// it. A control URB completes at once, and a stall finishes it with -EPIPE instead of failing the
// submit. E.g. an 8+18-byte buffer asking for the 18-byte device descriptor gets actual_length 18.
UsbfsDevice::Answer UsbfsDevice::SubmitControl(std::unique_ptr<Urb> urb) {
  if (urb->Length() < kSetupSize || urb->Fields().endpoint != 0) return {-1, EINVAL};
  const std::uint8_t* setup = urb->Data();
  const std::size_t length = setup[6] | (setup[7] << 8u);
  if (length > urb->Length() - kSetupSize) return {-1, EINVAL};
  const auto reply = StandardRequest(setup);
  if (!reply) {
    Finish(std::move(urb), -EPIPE);
    return {};
  }
  if ((setup[0] & USB_DIR_IN) != 0) {
    std::copy(reply->begin(), reply->end(), urb->Data() + kSetupSize);
    urb->filled = reply->size();
  } else {
    urb->filled = length;
  }
  Finish(std::move(urb), 0);
  return {};
}

// Order matters: an unknown endpoint is ENOENT and a claim conflict fails the submit. Only then is
// the URB counted and checked against a halt and an armed failure; either one completes it without
// the function. Otherwise it queues behind earlier URBs and gets a first try at once.
UsbfsDevice::Answer UsbfsDevice::SubmitBulk(std::unique_ptr<Urb> urb) {
  const std::uint8_t address = urb->Fields().endpoint;
  const BulkEndpoint* endpoint = FindEndpoint(layout_, address);
  if (endpoint == nullptr) return {-1, ENOENT};
  if (const Answer claimed = ClaimForEndpoint(urb->client, address); claimed.result != 0) {
    return claimed;
  }
  ++submitted_[address];
  if (halted_.contains(address)) {
    Finish(std::move(urb), -EPIPE);
    return {};
  }
  if (const auto failure = transferFailures_.find(address); failure != transferFailures_.end()) {
    const int status = failure->second;
    transferFailures_.erase(failure);
    Finish(std::move(urb), status);
    return {};
  }
  pending_.push_back(std::move(urb));
  FillPending(Clock::now());
  // The worker looks again at what waits and when it is due.
  if (!pending_.empty()) woken_ = true;
  return {};
}

// Hands back the oldest finished URB: set_ptr stores the client's own address of that URB's copy
// in the argument. With nothing finished the answer is EAGAIN, or ENODEV after an unplug. Both
// reap requests act alike and never block.
UsbfsDevice::Answer UsbfsDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  Client& state = *clients_.at(client);
  if (state.finished.empty()) return {-1, unplugged_ ? ENODEV : EAGAIN};
  UMockdevIoctlData* pointer = Resolve(argument, 0, sizeof(void*));
  if (pointer == nullptr) return {-1, EFAULT};
  const std::unique_ptr<Urb> urb = std::move(state.finished.front());
  state.finished.pop_front();
  umockdev_ioctl_data_set_ptr(pointer, 0, urb->urb);
  umockdev_ioctl_data_unref(pointer);
  return {};
}

// Matches the caller's pending URB by its address in the client; the argument holds the URB
// pointer itself. The URB ends with -ENOENT and keeps what it already moved as actual_length.
UsbfsDevice::Answer UsbfsDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
  gulong address = 0;
  std::memcpy(&address, argument->data, std::min<std::size_t>(sizeof address, argument->data_len));
  const auto found =
      std::find_if(pending_.begin(), pending_.end(), [&](const std::unique_ptr<Urb>& urb) {
        return urb->client == client && urb->urb->client_addr == address;
      });
  if (found == pending_.end()) return {-1, EINVAL};  // finished already, or never submitted
  std::unique_ptr<Urb> urb = std::move(*found);
  pending_.erase(found);
  Finish(std::move(urb), -ENOENT);
  // A URB that waited behind it on its endpoint is next.
  woken_ = true;
  return {};
}

// Moves data for pending URBs in submission order and finishes each one that completes; nothing
// happens after an unplug.
void UsbfsDevice::FillPending(Clock::time_point now) {
  if (unplugged_) return;
  // OUT first: a request the function answers at once is read by an IN URB
  // already waiting.
  for (const bool in : {false, true}) {
    // URBs on one endpoint move its packets in turn: a later one waits while
    // an earlier one does.
    std::set<std::uint8_t> waiting;
    for (auto it = pending_.begin(); it != pending_.end();) {
      Urb& urb = **it;
      const std::uint8_t address = urb.Fields().endpoint;
      // Skips URBs of the other direction and any URB behind one still waiting on its endpoint.
      if (((address & USB_DIR_IN) != 0) != in || waiting.count(address) != 0) {
        ++it;
        continue;
      }
      // Stays 0 except for IN babble.
      int status = 0;
      if (!(in ? FillIn(urb, now, status) : SendOut(urb, now))) {
        waiting.insert(address);
        ++it;
        continue;
      }
      std::unique_ptr<Urb> finished = std::move(*it);
      it = pending_.erase(it);
      Finish(std::move(finished), status);
    }
  }
}

// Asks the function for one packet at a time, each no larger than the packet size or the room
// left. With 64-byte packets and a 100-byte URB, 64 continues, then room is 36; a 36-byte packet
// ends it. A 70-byte answer there writes 36 and ends with -EOVERFLOW. False while the function has
// nothing, keeping what was filled; a zero-length URB completes at once.
bool UsbfsDevice::FillIn(Urb& urb, Clock::time_point now, int& status) {
  const std::uint8_t address = urb.Fields().endpoint;
  const std::size_t packetSize = FindEndpoint(layout_, address)->maxPacketSize;
  while (urb.filled < urb.Length()) {
    const std::size_t room = std::min(packetSize, urb.Length() - urb.filled);
    const auto packet = function_.PacketIn(address, {urb.Data() + urb.filled, room}, now);
    if (!packet) return false;
    urb.filled += std::min(*packet, room);
    // More than the URB had room for: babble, which ends it.
    if (*packet > room) {
      status = -EOVERFLOW;
      return true;
    }
    // A short packet ends the transfer; so does a full buffer.
    if (*packet < packetSize) return true;
  }
  return true;
}

// The host controller sends the data in packets of the endpoint's size, each
// one when the function takes it. What was taken stays taken: a URB discarded
// while it waits reports it as its actual length, as usbfs does.
bool UsbfsDevice::SendOut(Urb& urb, Clock::time_point now) {
  const std::uint8_t address = urb.Fields().endpoint;
  const std::size_t packetSize = FindEndpoint(layout_, address)->maxPacketSize;
  // The function is asked before each packet, so a refusal can stop the URB partway; a zero-length
  // URB completes without calling it.
  while (urb.filled < urb.Length()) {
    if (!function_.TakesPacketOut(address, now)) return false;
    const std::size_t size = std::min(packetSize, urb.Length() - urb.filled);
    function_.PacketOut(address, {urb.Data() + urb.filled, size}, now);
    urb.filled += size;
  }
  return true;
}

// Writes the status and the moved byte count into the client's copy and queues the URB for
// reaping. A URB whose client is gone is dropped, which releases its data.
void UsbfsDevice::Finish(std::unique_ptr<Urb> urb, int status) {
  usbdevfs_urb& fields = urb->Fields();
  fields.status = status;
  fields.actual_length = static_cast<int>(urb->filled);
  const auto client = clients_.find(urb->client);
  if (client != clients_.end()) client->second->finished.push_back(std::move(urb));
}

// Ready means an empty pipe: some client has a finished URB, or the device is unplugged. Turning
// ready reads the byte out, and turning not ready writes one. ready_ changes only when the byte
// actually moved, so a failed read or write is retried on the next call.
void UsbfsDevice::UpdateReadiness() {
  if (readinessFd_ < 0) return;
  const bool ready = unplugged_ || std::any_of(clients_.begin(), clients_.end(), [](const auto& c) {
                       return !c.second->finished.empty();
                     });
  if (ready == ready_) return;
  std::uint8_t byte = 0;
  const ssize_t moved = ready ? read(readinessFd_, &byte, 1) : write(readinessFd_, &byte, 1);
  if (moved == 1) ready_ = ready;
}

// The worker, holding mutex_ except while it waits. Each pass drops closed clients, moves what
// data it can and updates readiness. It then sleeps until the earliest time the function gives for
// a pending endpoint, or until woken_ or stopping_ is set. When every time is max, only woken_ or
// stopping_ ends the wait.
void UsbfsDevice::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    ForgetClosed();
    FillPending(Clock::now());
    UpdateReadiness();
    Clock::time_point due = Clock::time_point::max();
    for (const std::unique_ptr<Urb>& urb : pending_) {
      const std::uint8_t address = urb->Fields().endpoint;
      due = std::min(due, (address & USB_DIR_IN) != 0 ? function_.NextPacketDue(address)
                                                      : function_.NextRoomDue(address));
    }
    // Any wake set before this pass is covered by it, so clearing it here loses none; later wakes
    // can only come while the wait releases the lock.
    woken_ = false;
    const auto wakes = [this] { return woken_ || stopping_; };
    if (due == Clock::time_point::max()) {
      changed_.wait(lock, wakes);
    } else {
      changed_.wait_until(lock, due, wakes);
    }
  }
}

}  // namespace usbemu
