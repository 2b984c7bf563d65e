#include "emulation/usbfs/usb_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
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
  // A device pulled out earlier at this address gives up its node now.
  for (const std::shared_ptr<UsbfsDevice>& earlier : devices_) {
    if (earlier->devNode() == device->devNode() && leftNodes_.erase(earlier.get()) != 0) {
      ReleaseNode(*earlier);
    }
  }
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
  device->MakeNode(root_ + device->devNode());
  bool added = false;
  {
    // Its uevent is an announcement too (see HoldAnnouncements).
    std::lock_guard quiet(announcing_);
    added = umockdev_testbed_add_from_string(testbed_, device->Description().c_str(), &error);
  }
  if (!added) refused();
  Announce(*device, "add");
  devices_.push_back(device);
  return device;
}

void UsbBus::Unplug(UsbfsDevice& device) {
  std::lock_guard lock(mutex_);
  device.Unplug();
  // The removal notice carries the device's properties, read from sysfs.
  Announce(device, "remove");
  // The node stays, answering ENODEV, until its address is taken again. A
  // client that learnt of the device before it went may still open it, and
  // umockdev's preload library connects to a node's emulation even when the
  // open itself fails: had the node gone first, that connection would stay
  // open in the client for good. An open that succeeds is closed as usual.
  // umockdev removes the node named in the device's uevent file, so the name
  // goes from there first.
  KeepNode(device);
  // umockdev leaves the children's links in /sys/bus/usb/devices behind.
  for (const std::string& interface : device.InterfacePaths()) {
    umockdev_testbed_remove_device(testbed_, interface.c_str());
  }
  umockdev_testbed_remove_device(testbed_, device.sysPath().c_str());
  leftNodes_.insert(&device);
}

void UsbBus::KeepNode(const UsbfsDevice& device) const {
  const std::string path = root_ + device.sysPath() + "/uevent";
  std::ifstream in(path);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("DEVNAME=")) kept += line + "\n";
  }
  in.close();
  std::ofstream(path, std::ios::trunc) << kept;
}

// The emulation goes before the node, so that nothing connects to it once the
// node is gone; then the node and the link through which umockdev's preload
// library gives it its device numbers.
void UsbBus::ReleaseNode(const UsbfsDevice& device) {
  umockdev_testbed_detach_ioctl(testbed_, device.devNode().c_str(), nullptr);
  unlink((root_ + device.devNode()).c_str());
  std::string link = device.devNode().substr(std::strlen("/dev/"));
  std::replace(link.begin(), link.end(), '/', '_');
  unlink((root_ + "/dev/.node/" + link).c_str());
}

void UsbBus::Announce(const UsbfsDevice& device, const char* action) {
  std::lock_guard lock(announcing_);
  umockdev_testbed_uevent(testbed_, device.sysPath().c_str(), action);
}

std::unique_lock<std::mutex> UsbBus::HoldAnnouncements() {
  return std::unique_lock(announcing_);
}

}  // namespace usbemu
