#pragma once

// umockdev's test bed as one USB bus: devices plugged into its ports appear in
// sysfs and /dev with their usbfs requests answered, and are announced with
// uevents, as are their removals. Programs started from this process after the
// bus exists, under umockdev's preload library, see it instead of the host's.

#include <umockdev.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulation/usbfs/usbfs_device.h"

namespace usbemu {

class UsbBus {
 public:
  UsbBus();  // throws std::runtime_error when umockdev cannot make a test bed
  // Waits a little for clients to close the devices' nodes first.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  static constexpr int kBusNumber = 1;

  // Plugs a device into `port` at the next address and announces it; port 0
  // is a port of its own, numbered as its address. Throws std::runtime_error
  // when umockdev refuses it.
  std::shared_ptr<UsbfsDevice> Plug(const DeviceLayout& layout, UsbFunction& function,
                                    int port = 0);
  // The same at a place the caller chooses: another bus than kBusNumber, an
  // address out of turn (the turn goes on as before).
  std::shared_ptr<UsbfsDevice> PlugAt(const DeviceLayout& layout, UsbFunction& function, int bus,
                                      int address, int port);
  // Pulls it out, then announces its removal. Its node stays, answering
  // ENODEV as a pulled-out device's node does, until a device is plugged in at
  // its address.
  void Unplug(UsbfsDevice& device);
  // Lets programs of other users see the bus, devices plugged in later
  // included: the test bed and each node's emulation are opened to them, the
  // nodes themselves stay root's rw-r--r--. Such a program finds the devices
  // but may not open them, as on a host without a udev rule for them. Throws
  // std::runtime_error when the rights cannot be changed.
  void AdmitOtherUsers();
  // While held, no plug or unplug is announced. umockdev stands in for each
  // libusb context's netlink socket with a socket file in the test bed, and
  // aborts when a file it listed for an announcement is gone before it
  // connects: a test closes a libusb context only while holding this.
  [[nodiscard]] std::unique_lock<std::mutex> HoldAnnouncements();

 private:
  void Admit(const UsbfsDevice& device) const;
  std::shared_ptr<UsbfsDevice> PlugLocked(const DeviceLayout& layout, UsbFunction& function,
                                          int bus, int address, int port);
  void Announce(const UsbfsDevice& device, const char* action);
  // Keeps umockdev from removing the node with the device.
  void KeepNode(const UsbfsDevice& device) const;
  void ReleaseNode(const UsbfsDevice& device);

  UMockdevTestbed* testbed_;
  std::string root_;
  std::mutex mutex_;
  // Every device plugged so far: one pulled out still answers clients that
  // hold its node open, until they close it.
  std::vector<std::shared_ptr<UsbfsDevice>> devices_;
  // Devices pulled out whose nodes are still in /dev.
  std::set<const UsbfsDevice*> leftNodes_;
  int nextAddress_ = 2;  // the root hub has 1
  bool othersAdmitted_ = false;
  std::mutex announcing_;
};

}  // namespace usbemu
