// The devices offered to the program, the process-wide table behind their
// handles, and the calls the program makes on a device.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "drivers/kit-libusb/handle_table.h"
#include "usb/kit_api.h"

namespace kitusb {

class Watch;
struct PendingTransfer;

struct PipeState {
  PendingTransfer* pending = nullptr;  // the transfer under way on the pipe
  bool haltMark = false;               // a halt that found nothing under way
};

// A matching device that was opened and offered to the program. Its watch owns
// it and closes it once it is stale and no call is using it.
struct Device {
  Device(Watch& owner, libusb_device* usb, libusb_device_handle* open, const KitDeviceInfo& about)
      : watch(owner), usbDevice(usb), handle(open), info(about) {}

  Watch& watch;
  libusb_device* const usbDevice;  // holds one reference
  libusb_device_handle* const handle;
  const KitDeviceInfo info;
  KitDeviceHandle id = 0;  // set once, before the id is handed out

  // Guarded by the registry's mutex.
  bool stale = false;      // the id is withdrawn: no new call gets through
  bool unplugged = false;  // the device went away
  int users = 0;           // calls under way that use the open handle
  std::map<std::uint32_t, PipeState> pipes;
  std::vector<int> claimed;
};

// Every driver and device handle of the process.
struct Registry {
  std::mutex mutex;
  std::condition_variable usersLeft;  // some device's users dropped to 0
  HandleTable<Watch> drivers{1};
  HandleTable<Device> devices{0};
};

Registry& TheRegistry();

// Keeps a device from being closed while a call uses it. Empty when the id is
// stale.
class DeviceLease {
 public:
  explicit DeviceLease(KitDeviceHandle id);
  ~DeviceLease();
  DeviceLease(const DeviceLease&) = delete;
  DeviceLease& operator=(const DeviceLease&) = delete;

  explicit operator bool() const { return device_ != nullptr; }
  Device& operator*() const { return *device_; }

 private:
  Device* device_ = nullptr;
};

// With the registry's mutex held: withdraws the id and cancels the transfers
// under way, which then end with KIT_DEVICE_GONE.
void Withdraw(Device& device);

// Releases what the device claimed (unless it went away) and closes it. For a
// stale device that no call uses.
void CloseDevice(Device& device);

KitStatus SetInterface(KitDeviceHandle id, std::uint32_t interfaceNumber,
                       std::uint32_t alternateSetting);
KitStatus ResetPipe(KitDeviceHandle id, std::uint32_t pipe);
KitStatus Transfer(KitDeviceHandle id, std::uint32_t pipe, std::uint32_t direction, void* buffer,
                   std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeoutMs);
KitStatus HaltTransfer(KitDeviceHandle id, std::uint32_t pipe);

}  // namespace kitusb
