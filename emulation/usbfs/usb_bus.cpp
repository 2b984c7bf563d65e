#include "emulation/usbfs/usb_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace usbemu {
namespace {

// Long enough for a client that was told of a removal to close the node.
constexpr auto kClosing = std::chrono::seconds(5);
constexpr int kLastAddress = 127;

}  // namespace

// umockdev's preload library connects to a node's emulation even when opening
// the node itself was denied, and ends the process when it cannot.
void UsbBus::Admit(const UsbfsDevice& device) const {
  const std::string socket = root_ + "/ioctl" + device.devNode();
  if (chmod(socket.c_str(), 0666) != 0) {
    throw std::runtime_error("could not open " + socket + " to other users");
  }
}

void UsbBus::AdmitOtherUsers() {
  std::lock_guard lock(mutex_);
  othersAdmitted_ = true;
  // Their udev monitors bind sockets in the test bed's root, as umockdev
  // stands in for netlink there.
  if (chmod(root_.c_str(), 01777) != 0) {
    throw std::runtime_error("could not open the test bed to other users");
  }
  for (const std::shared_ptr<UsbfsDevice>& device : devices_) Admit(*device);
}

UsbBus::UsbBus() : testbed_(umockdev_testbed_new()) {
  if (testbed_ == nullptr) throw std::runtime_error("umockdev could not make a test bed");
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
}

UsbBus::~UsbBus() {
  // No callback may reach a device once it is gone: give the clients the
  // chance to let go of every node before umockdev stops serving them.
  for (const std::shared_ptr<UsbfsDevice>& device : devices_) {
    device->WaitClosed(kClosing);
    device->Unplug();
  }
  g_object_unref(testbed_);
  devices_.clear();
}

std::shared_ptr<UsbfsDevice> UsbBus::Plug(const DeviceLayout& layout, UsbFunction& function,
                                          int port) {
  std::lock_guard lock(mutex_);
  const int address = nextAddress_;
  // Like a host, the bus hands out addresses in turn and wraps past the last.
  nextAddress_ = nextAddress_ >= kLastAddress ? 2 : nextAddress_ + 1;
  return PlugLocked(layout, function, kBusNumber, address, port != 0 ? port : address);
}

std::shared_ptr<UsbfsDevice> UsbBus::PlugAt(const DeviceLayout& layout, UsbFunction& function,
                                            int bus, int address, int port) {
  std::lock_guard lock(mutex_);
  return PlugLocked(layout, function, bus, address, port);
}

std::shared_ptr<UsbfsDevice> UsbBus::PlugLocked(const DeviceLayout& layout, UsbFunction& function,
                                                int bus, int address, int port) {
  auto device = std::make_shared<UsbfsDevice>(layout, function, bus, address, port);
  // The node answers before the device is announced, so that opening it works
  // as soon as a client learns of it.
  GError* error = nullptr;
  const auto refused = [&] {
    const std::string message = error != nullptr ? error->message : "no reason given";
    g_clear_error(&error);
    throw std::runtime_error("umockdev refused " + device->devNode() + ": " + message);
  };
  if (!umockdev_testbed_attach_ioctl(testbed_, device->devNode().c_str(), device->handler(),
                                     &error)) {
    refused();
  }
  // Before the device is added: adding it already sends an add uevent.
  if (othersAdmitted_) Admit(*device);
  if (!umockdev_testbed_add_from_string(testbed_, device->Description().c_str(), &error)) {
    refused();
  }
  device->TakeOverNode(root_ + device->devNode());
  Announce(*device, "add");
  devices_.push_back(device);
  return device;
}

void UsbBus::Unplug(UsbfsDevice& device) {
  std::lock_guard lock(mutex_);
  device.Unplug();
  // The removal notice carries the device's properties, read from sysfs.
  Announce(device, "remove");
  // umockdev leaves the children's links in /sys/bus/usb/devices behind.
  for (const std::string& interface : device.InterfacePaths()) {
    umockdev_testbed_remove_device(testbed_, interface.c_str());
  }
  umockdev_testbed_remove_device(testbed_, device.sysPath().c_str());
  unlink((root_ + device.devNode()).c_str());  // umockdev leaves the node behind
  umockdev_testbed_detach_ioctl(testbed_, device.devNode().c_str(), nullptr);
}

void UsbBus::Announce(const UsbfsDevice& device, const char* action) {
  std::lock_guard lock(announcing_);
  umockdev_testbed_uevent(testbed_, device.sysPath().c_str(), action);
}

std::unique_lock<std::mutex> UsbBus::HoldAnnouncements() {
  return std::unique_lock(announcing_);
}

}  // namespace usbemu
