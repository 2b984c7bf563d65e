#pragma once

// USB devices emulated with umockdev for libusb: each has a sysfs entry with its
// descriptors and a device node whose usbdevfs requests are answered here, on
// umockdev's worker thread. An emulated probe is described as a real one of
// its design: interface 0 (vendor class, bulk endpoints kDebugOut and kDebugIn
// of its own) comes first, then the serial-capture interface with the
// design's pipes and packet size; its strings are answered over the control
// pipe.
//
// The test program must run under umockdev-wrapper (its preload library).

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drivers/probe-model/probe_designs.h"
#include "emulation/usbfs/usb_descriptors.h"
#include "emulation/usbfs/usbfs_device.h"

namespace kitusb_test {

inline constexpr unsigned kDebugInterface = 0;
inline constexpr unsigned kDebugOut = 0x02;
inline constexpr unsigned kDebugIn = 0x81;

// How a plugged device differs from one fresh out of the box.
struct PlugOptions {
  // Kernel drivers that match interfaces, by interface number: bound when the
  // device is plugged in, and again when the interface is connected.
  std::map<unsigned, std::string> kernelDrivers = {};
  // Alternate settings that interfaces were left at, by interface number.
  // Such an interface has the settings 0 up to that one, all with the same
  // endpoints.
  std::map<unsigned, unsigned> alternateSettings = {};
  // A hostile device's lie about the length of its configuration.
  usbemu::ConfigurationFault configurationFault = usbemu::ConfigurationFault::kNone;
};

// A request that changed the device's state, as the device saw it.
using ControlRequest = usbemu::StateRequest;

class EmulatedDevice {
 public:
  EmulatedDevice(const probemodel::ProbeDesign& design, int address, const PlugOptions& options);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // Data for the IN endpoints: each chunk completes one read. A chunk longer
  // than the read overflows it.
  void QueueIn(std::vector<std::uint8_t> chunk);
  // The next transfer finished on `endpoint` ends with this URB status
  // (-EPIPE: a stall).
  void FailNextTransfer(unsigned endpoint, int status);
  // The next request of this kind fails with `error` (an errno value).
  void FailNextRequest(unsigned long request, int error);

  int Address() const { return address_; }
  const std::string& Node() const { return devNode_; }
  std::vector<std::uint8_t> Written(unsigned endpoint) const;
  std::vector<ControlRequest> ControlRequests() const;
  // The kernel driver bound to the interface; empty when there is none.
  std::string KernelDriver(unsigned interface) const;
  // URBs submitted on `endpoint` so far.
  int Submitted(unsigned endpoint) const;
  // Waits until a transfer on `endpoint` is under way (submitted, not reaped).
  bool WaitForPending(unsigned endpoint) const;
  // Waits until no program has the device node open.
  bool WaitClosed() const;

 private:
  friend class EmulatedBus;
  struct Urb;

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);

  void Handle(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  void Control(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  void GetDriver(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  void DriverRequest(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  bool Claim(unsigned interface, bool disconnectFirst, UMockdevIoctlClient* client);
  // The answer to a request on the control pipe; empty when the device stalls.
  std::optional<std::vector<std::uint8_t>> ControlAnswer(const std::uint8_t* setup) const;
  std::unique_ptr<Urb> NextFinished();
  int OpenCount() const;
  void Unplug();

  const probemodel::ProbeDesign design_;
  const int address_;
  const std::vector<std::uint8_t> deviceDescriptor_;
  const std::vector<std::uint8_t> configuration_;
  const std::set<unsigned> interfaces_;
  const std::map<unsigned, std::string> matchingDrivers_;
  const std::string sysPath_;
  const std::string devNode_;
  const std::string description_;
  std::string socketPath_;  // where umockdev serves the node; set when plugged
  UMockdevIoctlBase* handler_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool unplugged_ = false;
  std::map<unsigned, std::string> boundDrivers_;
  std::set<unsigned> claimed_;
  std::deque<std::vector<std::uint8_t>> inQueue_;
  std::map<unsigned, int> transferFailures_;
  std::map<unsigned long, int> requestFailures_;
  std::map<unsigned, std::vector<std::uint8_t>> written_;
  std::map<unsigned, int> submitted_;
  std::vector<ControlRequest> controlRequests_;
  std::deque<std::unique_ptr<Urb>> inFlight_;
  std::deque<std::unique_ptr<Urb>> finished_;  // answered or discarded, not yet reaped
};

// The emulated bus. Create it before the code under test starts libusb.
class EmulatedBus {
 public:
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Plugs a probe of that design in (at a new address each time) and
  // announces it.
  EmulatedDevice& Plug(const probemodel::ProbeDesign& design, const PlugOptions& options = {});
  // Pulls it out: its requests fail with ENODEV and its transfers end, and
  // its removal is announced.
  void Unplug(EmulatedDevice& device);
  // Lets processes of other users (a test's child that dropped root's rights)
  // use the bus, devices plugged in later included. They may read it and reach
  // each node's emulation, but the nodes stay root's and read-only for others,
  // as on a host without a udev rule for the device.
  void AdmitOtherUsers();
  // While held, no plug or unplug is announced. umockdev stands in for each
  // libusb context's netlink socket with a socket file in the test bed, and
  // aborts when a file it listed for an announcement is gone before it
  // connects: close a context (WDU_Uninit) only while holding this.
  [[nodiscard]] std::unique_lock<std::mutex> HoldAnnouncements();

 private:
  void Admit(const EmulatedDevice& device) const;
  void Announce(const std::string& sysPath, const char* action);

  UMockdevTestbed* testbed_;
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
  int nextAddress_ = 2;
  bool othersAdmitted_ = false;
  std::mutex announcing_;
};

}  // namespace kitusb_test
