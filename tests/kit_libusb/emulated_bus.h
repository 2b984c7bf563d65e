#pragma once

// USB devices emulated with umockdev for libusb: each has a sysfs entry with its
// descriptors and a device node whose usbdevfs requests are answered here, on
// umockdev's worker thread. The emulated probe has one vendor interface
// (number 1) with bulk endpoints 0x01 OUT and 0x83 IN of 64-byte packets.
//
// The test program must run under umockdev-wrapper (its preload library).

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kitusb_test {

// A request that changes the device's state, as the device saw it.
struct ControlRequest {
  enum Kind { kClaim, kRelease, kSetInterface, kClearHalt } kind;
  unsigned value = 0;  // the interface, or the endpoint
  unsigned alternateSetting = 0;

  bool operator==(const ControlRequest&) const = default;
};

class EmulatedDevice {
 public:
  EmulatedDevice(std::uint16_t vendorId, std::uint16_t productId, int address);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // Data for the IN endpoint: each chunk completes one read. A chunk longer
  // than the read overflows it.
  void QueueIn(std::vector<std::uint8_t> chunk);
  // The next transfer finished on `endpoint` ends with this URB status
  // (-EPIPE: a stall).
  void FailNextTransfer(unsigned endpoint, int status);
  // The next request of this kind fails with `error` (an errno value).
  void FailNextRequest(unsigned long request, int error);

  std::vector<std::uint8_t> Written(unsigned endpoint) const;
  std::vector<ControlRequest> ControlRequests() const;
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
  std::unique_ptr<Urb> NextFinished();
  int OpenCount() const;
  void Unplug();

  const std::string sysPath_;
  const std::string devNode_;
  const std::string description_;
  std::string socketPath_;  // where umockdev serves the node; set when plugged
  UMockdevIoctlBase* handler_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool unplugged_ = false;
  std::deque<std::vector<std::uint8_t>> inQueue_;
  std::map<unsigned, int> transferFailures_;
  std::map<unsigned long, int> requestFailures_;
  std::map<unsigned, std::vector<std::uint8_t>> written_;
  std::map<unsigned, int> submitted_;
  std::vector<ControlRequest> controlRequests_;
  std::deque<std::unique_ptr<Urb>> inFlight_;
  std::deque<std::unique_ptr<Urb>> discarded_;
};

// The emulated bus. Create it before the code under test starts libusb.
class EmulatedBus {
 public:
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Plugs a device in (at a new address each time) and announces it.
  EmulatedDevice& Plug(std::uint16_t vendorId, std::uint16_t productId);
  // Pulls it out: its requests fail with ENODEV and its transfers end, and
  // its removal is announced.
  void Unplug(EmulatedDevice& device);

 private:
  UMockdevTestbed* testbed_;
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
  int nextAddress_ = 2;
};

}  // namespace kitusb_test
