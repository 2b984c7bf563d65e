#pragma once

// umockdev's test bed as one USB bus: devices plugged into its ports appear in
// sysfs and /dev with their usbfs requests answered, and are announced with
// uevents, as are their removals. Programs started from this process after the
// bus exists, under umockdev's preload library, see it instead of the host's.

#include <umockdev.h>

#include <chrono>
#include <memory>
#include <mutex>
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

  // Plugs a device into `port` at the next address and announces it. Throws
  // std::runtime_error when umockdev refuses it.
  std::shared_ptr<UsbfsDevice> Plug(const DeviceLayout& layout, UsbFunction& function,
                                    int port = 1);
  // Pulls it out, then announces its removal.
  void Unplug(UsbfsDevice& device);

 private:
  UMockdevTestbed* testbed_;
  std::string root_;
  std::mutex mutex_;
  // Every device plugged so far: one pulled out still answers clients that
  // hold its node open, until they close it.
  std::vector<std::shared_ptr<UsbfsDevice>> devices_;
  int nextAddress_ = 2;  // the root hub has 1
};

}  // namespace usbemu
