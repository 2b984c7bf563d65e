#pragma once

// One USB device as libusb sees it through umockdev: the usbfs requests on its
// device node are answered here, on umockdev's thread, from the device's
// descriptors and its UsbFunction. Bulk IN URBs wait until the function has a
// packet, bulk OUT URBs while it refuses their next one (a NAK); a worker
// thread of the device completes them when the function says one is due or
// wakes it.
//
// How a client learns that a URB finished: the kernel's usbfs node polls
// writable while a finished URB waits to be reaped, and libusb's event loop
// polls for exactly that. umockdev's node is a plain file, always ready, which
// would keep every libusb event loop spinning; so the node is replaced by a
// FIFO of one page that this device keeps full while nothing waits and drains
// when something does.

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulation/usbfs/usb_descriptors.h"
#include "emulation/usbfs/usb_function.h"

namespace usbemu {

// A request that changed the device's state, as the device took it.
struct StateRequest {
  enum Kind {
    kClaim,  // an interface claimed for usbfs, asked for or implied
    kRelease,
    kSetInterface,
    kClearHalt,
    kDisconnectDriver,  // the kernel driver was unbound from the interface
    kConnectDriver,     // drivers were asked to bind to the interface
  } kind;
  unsigned value = 0;  // the interface, or the endpoint
  unsigned alternateSetting = 0;

  bool operator==(const StateRequest&) const = default;
};

class UsbfsDevice {
 public:
  // `function` must outlive the device's calls to it, which end with Unplug().
  UsbfsDevice(DeviceLayout layout, UsbFunction& function, int busNumber, int address, int port);
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  const DeviceLayout& layout() const { return layout_; }
  int busNumber() const { return busNumber_; }
  int address() const { return address_; }
  const std::string& sysPath() const { return sysPath_; }  // /sys/devices/...
  const std::string& devNode() const { return devNode_; }  // /dev/bus/usb/BBB/DDD
  // The sysfs entries of its interfaces, below sysPath().
  std::vector<std::string> InterfacePaths() const;
  UMockdevIoctlBase* handler() const { return handler_; }
  // The sysfs entry and udev properties, in umockdev's record format.
  std::string Description() const;

  // Makes the node (at `path` in the test bed): the FIFO whose readiness
  // follows this device's finished URBs. A node already there is replaced in
  // one step.
  void MakeNode(const std::string& path);
  // The function may have a packet now, or its next one is due at another time.
  void Wake();
  // Pulled out: every URB under way ends with -ENODEV, every later request
  // fails with ENODEV, and the function is not called any more.
  void Unplug();
  // Halts a bulk endpoint (for tests of halted pipes): the URBs under way on
  // it and every later one end with -EPIPE, until the host clears the halt
  // (USBDEVFS_CLEAR_HALT, as libusb_clear_halt does).
  void HaltEndpoint(std::uint8_t address);
  // Waits until no client has the node open; false when `limit` passed first.
  // (umockdev sends no word of a close: this looks every few milliseconds.)
  bool WaitClosed(std::chrono::milliseconds limit);
  // The opens of the node not closed yet.
  int OpenCount();
  // The kernel driver bound to an interface; empty while none is.
  std::string KernelDriver(unsigned interface) const;

  // Test only: faults to provoke and what to look at (see emulation/README.md).
  // The next request of that kind (an ioctl number) fails with `error`, an
  // errno value, before the device looks at it.
  void FailNextRequest(unsigned long request, int error);
  // The next bulk transfer on `endpoint` ends with URB status `status`
  // (-EPIPE: a stall, -EPROTO: a bus error): one under way now, else the next
  // one submitted.
  void FailNextTransfer(std::uint8_t endpoint, int status);
  // The requests that changed the device's state, in order (failed ones not).
  std::vector<StateRequest> StateRequests() const;
  // How often a request of that kind (an ioctl number) reached the device,
  // failed ones included.
  int Requests(unsigned long request) const;
  // Requests of kinds the device does not know (answered ENOTTY), in order.
  std::vector<unsigned long> UnknownRequests() const;
  // Bulk URBs submitted on `endpoint` so far.
  int Submitted(std::uint8_t endpoint) const;
  // Waits until a bulk URB on `endpoint` is under way; false when `limit`
  // passed first.
  bool WaitForPending(std::uint8_t endpoint, std::chrono::milliseconds limit);

 private:
  using Clock = UsbFunction::Clock;
  struct Urb;
  struct Client;
  struct Answer {
    long result = 0;
    int error = 0;
  };

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  Answer Handle(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* argument);
  Answer Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  Answer SubmitControl(std::unique_ptr<Urb> urb);
  Answer SubmitBulk(std::unique_ptr<Urb> urb);
  Answer Reap(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  Answer Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument);
  Answer Control(UMockdevIoctlData* argument);
  // Claims for usbfs; a bound kernel driver is unbound first only when
  // `disconnect` says so, else the claim fails with EBUSY.
  Answer Claim(UMockdevIoctlClient* client, unsigned interface, bool disconnect = false);
  Answer DisconnectClaim(UMockdevIoctlClient* client, const usbdevfs_disconnect_claim& claim);
  Answer GetDriver(UMockdevIoctlData* argument);
  Answer DriverRequest(const usbdevfs_ioctl& command);
  bool HasInterface(unsigned number) const;
  std::string InterfacePath(unsigned number) const;
  Answer Release(UMockdevIoctlClient* client, unsigned interface);
  Answer SetInterface(UMockdevIoctlClient* client, const usbdevfs_setinterface& setting);
  Answer ClaimForEndpoint(UMockdevIoctlClient* client, unsigned endpoint);
  Answer PortReset();
  // A standard request on the control pipe: the data of an IN request (cut to
  // wLength), nothing for an OUT one; none when the device stalls it.
  std::optional<std::vector<std::uint8_t>> StandardRequest(const std::uint8_t* setup);

  void Track(UMockdevIoctlClient* client);
  void ForgetClosed();
  void FillPending(Clock::time_point now);
  // Moves packets between a waiting URB and the function; true once it is done.
  // An IN URB's status is 0, or -EOVERFLOW when the function babbled.
  bool FillIn(Urb& urb, Clock::time_point now, int& status);
  bool SendOut(Urb& urb, Clock::time_point now);
  void Finish(std::unique_ptr<Urb> urb, int status);
  void UpdateReadiness();
  void Run();

  const DeviceLayout layout_;
  UsbFunction& function_;
  const int busNumber_;
  const int address_;
  const std::string sysPath_;
  const std::string devNode_;
  UMockdevIoctlBase* const handler_;
  std::vector<std::uint8_t> deviceDescriptor_;
  std::vector<std::uint8_t> configurationDescriptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;  // each key referenced
  std::deque<std::unique_ptr<Urb>> pending_;                         // in submission order
  std::map<unsigned, UMockdevIoctlClient*> claims_;                  // interface -> claimer
  std::map<unsigned, unsigned> alternateSettings_;
  std::set<std::uint8_t> halted_;                 // bulk endpoints halted until cleared
  std::map<unsigned, std::string> boundDrivers_;  // interface -> kernel driver
  // What tests provoke and look at.
  std::map<unsigned long, int> requestFailures_;
  std::map<std::uint8_t, int> transferFailures_;
  std::vector<StateRequest> stateRequests_;
  std::map<unsigned long, int> requestCounts_;
  std::vector<unsigned long> unknownRequests_;
  std::map<std::uint8_t, int> submitted_;
  bool unplugged_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  int readinessFd_ = -1;  // the FIFO; empty while a client has a URB to reap
  bool ready_ = true;
  std::thread worker_;
};

}  // namespace usbemu
