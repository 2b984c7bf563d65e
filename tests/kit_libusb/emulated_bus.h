#pragma once

// Probes on emulation/usbfs's bus for the kit's suite. An emulated probe shows
// the host what emulation/usb-probe's probe of its design shows: the debug
// interface 0 with bulk endpoints of its own (DebugOut, DebugIn), then the
// serial-capture interface with the design's pipes and packet size. Its bulk
// pipes are the test's (usbemu::ScriptedFunction); the usbfs requests, and
// what tests provoke and look at there, are usbemu::UsbfsDevice's.
//
// The test program must run under umockdev-wrapper (its preload library).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/probe-model/probe_designs.h"
#include "emulation/usbfs/scripted_function.h"
#include "emulation/usbfs/usb_bus.h"
#include "emulation/usbfs/usb_descriptors.h"
#include "emulation/usbfs/usbfs_device.h"

namespace kitusb_test {

inline constexpr unsigned kDebugInterface = 0;
// The debug interface's bulk endpoints on a probe of that design.
unsigned DebugOut(const probemodel::ProbeDesign& design);
unsigned DebugIn(const probemodel::ProbeDesign& design);

using ControlRequest = usbemu::StateRequest;

// How a plugged device differs from one fresh out of the box.
struct PlugOptions {
  // Kernel drivers that match interfaces, by interface number: bound when the
  // device is plugged in, and again when the interface is connected.
  std::map<std::uint8_t, std::string> kernelDrivers = {};
  // Alternate settings that interfaces were left at, by interface number.
  // Such an interface has the settings 0 up to that one, all with the same
  // endpoints.
  std::map<std::uint8_t, std::uint8_t> alternateSettings = {};
  // A hostile device's lie about the length of its configuration.
  usbemu::ConfigurationFault configurationFault = usbemu::ConfigurationFault::kNone;
};

class EmulatedDevice {
 public:
  // Packets for the IN endpoints: each one shorter than the endpoint's packet
  // size completes a read; one longer than the read overflows it.
  void QueueIn(std::vector<std::uint8_t> packet) { function_.QueueIn(std::move(packet)); }
  // The next transfer on `endpoint` ends with this URB status (-EPIPE: a
  // stall).
  void FailNextTransfer(unsigned endpoint, int status) {
    usbfs_->FailNextTransfer(static_cast<std::uint8_t>(endpoint), status);
  }
  // The next request of this kind fails with `error` (an errno value).
  void FailNextRequest(unsigned long request, int error) {
    usbfs_->FailNextRequest(request, error);
  }

  int Address() const { return usbfs_->address(); }
  const std::string& Node() const { return usbfs_->devNode(); }
  std::vector<std::uint8_t> Written(unsigned endpoint) const {
    return function_.Written(static_cast<std::uint8_t>(endpoint));
  }
  std::vector<ControlRequest> ControlRequests() const { return usbfs_->StateRequests(); }
  // The kernel driver bound to the interface; empty when there is none.
  std::string KernelDriver(unsigned interface) const { return usbfs_->KernelDriver(interface); }
  // URBs submitted on `endpoint` so far.
  int Submitted(unsigned endpoint) const {
    return usbfs_->Submitted(static_cast<std::uint8_t>(endpoint));
  }
  // Waits until a transfer on `endpoint` is under way (submitted, not reaped).
  bool WaitForPending(unsigned endpoint) const;
  // Waits until no program has the device node open.
  bool WaitClosed() const;

 private:
  friend class EmulatedBus;

  usbemu::ScriptedFunction function_;
  std::shared_ptr<usbemu::UsbfsDevice> usbfs_;
};

// The emulated bus. Create it before the code under test starts libusb.
class EmulatedBus {
 public:
  // Plugs a probe of that design in (at a new address each time) and
  // announces it.
  EmulatedDevice& Plug(const probemodel::ProbeDesign& design, const PlugOptions& options = {});
  // Pulls it out: its requests fail with ENODEV and its transfers end, and
  // its removal is announced.
  void Unplug(EmulatedDevice& device) { bus_.Unplug(*device.usbfs_); }
  // Lets processes of other users (a test's child that dropped root's rights)
  // use the bus; the nodes stay root's and closed to them.
  void AdmitOtherUsers() { bus_.AdmitOtherUsers(); }
  // Close a libusb context (WDU_Uninit) only while holding this.
  [[nodiscard]] std::unique_lock<std::mutex> HoldAnnouncements() {
    return bus_.HoldAnnouncements();
  }

 private:
  std::mutex mutex_;
  // The devices outlive the bus's last calls to their functions.
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
  usbemu::UsbBus bus_;
};

}  // namespace kitusb_test
