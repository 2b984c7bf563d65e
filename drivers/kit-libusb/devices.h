// The interfaces offered to the program, the process-wide table behind their
// handles, and the calls the program makes on them.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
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

// A matching device, opened once. Every handle offered for one of its
// interfaces shares this libusb handle; the last of them to close closes it.
struct OpenDevice {
  OpenDevice(libusb_device* usb, libusb_device_handle* open) : usbDevice(usb), handle(open) {}
  ~OpenDevice();
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  libusb_device* const usbDevice;  // holds one reference
  libusb_device_handle* const handle;
  // Claims and releases of its interfaces, one at a time: each looks at and
  // changes which kernel driver is bound.
  std::mutex claimMutex;
  // Set on the watch thread when the device went away; read there only.
  bool unplugged = false;
};

// One interface of an opened device, offered to the program under a handle of
// its own. Its watch owns it and closes it once it is stale and no call is
// using it.
struct Device {
  Device(Watch& owner, std::shared_ptr<OpenDevice> shared, const KitDeviceInfo& about,
         std::vector<unsigned char> interfaceEndpoints)
      : watch(owner),
        open(std::move(shared)),
        info(about),
        endpoints(std::move(interfaceEndpoints)) {}

  Watch& watch;
  const std::shared_ptr<OpenDevice> open;
  const KitDeviceInfo info;                    // info.interfaceNumber: the one it speaks for
  const std::vector<unsigned char> endpoints;  // addresses, over all its alternate settings
  KitDeviceHandle id = 0;                      // set once, before the id is handed out

  // Guarded by the registry's mutex.
  bool stale = false;  // the id is withdrawn: no new call gets through
  int users = 0;       // calls under way that use the open handle
  std::map<std::uint32_t, PipeState> pipes;

  // Guarded by open->claimMutex.
  bool claimed = false;
  bool kernelDriverDetached = false;  // to be bound again once released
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

// Releases the interface if it was claimed (unless the device went away) and
// binds again the kernel driver that the claim set aside. For a stale device
// that no call uses; the open handle closes with the last of its interfaces.
void CloseDevice(Device& device);

KitStatus SetInterface(KitDeviceHandle id, std::uint32_t interfaceNumber,
                       std::uint32_t alternateSetting);
KitStatus ResetPipe(KitDeviceHandle id, std::uint32_t pipe);
KitStatus Transfer(KitDeviceHandle id, std::uint32_t pipe, std::uint32_t direction, void* buffer,
                   std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeoutMs);
KitStatus HaltTransfer(KitDeviceHandle id, std::uint32_t pipe);
// KitDeviceSerial: reads the serial-number string over the default pipe,
// claiming nothing.
KitStatus DeviceSerial(KitDeviceHandle id, char* text, std::uint32_t size);

}  // namespace kitusb
