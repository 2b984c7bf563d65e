#pragma once

// The program's hold on the one probe it talks to: the kit's USB layer opened
// with a one-entry match table for the current profile, the attach callback
// that checks each offered device's serial-capture interface and takes the
// one whose tag is wanted, and the device handle every transfer uses.
//
// Three threads meet here without locks: the window's thread (discovery, and
// re-opens from the transfer retry), the kit's callback thread (attach and
// detach) and the receive thread (reads deviceHandle, writes lastStatus).
// Every field they share is a whole atomic word; the tags are strings touched
// only by the window's thread, except wantedTag, which the callbacks read and
// which is written only while the layer is closed.

#include <atomic>
#include <cstdint>
#include <string>

#include "usb/kit_api.h"

namespace usb {

// The callbacks' user data.
struct DeviceContext {
  std::atomic<std::uint32_t> interfaceNumber{0};
  std::atomic<std::uint32_t> alternateSetting{0};
  std::atomic<KitDeviceHandle> deviceHandle{0};  // 0: no device
  std::atomic<std::uint32_t> eventWord{0};       // reserved, stays 0
  std::atomic<KitStatus> attachError{0};         // the final interface selection

  void Clear();
};

struct ProbeLink {
  std::atomic<KitDriverHandle> driverHandle{0};  // 0 while the layer is closed
  DeviceContext context;
  KitMatchEntry matchTable{};
  KitEventTable eventTable{};
  // A device with wantedTag was found since the last reset, also when its
  // final interface selection failed.
  std::atomic<bool> attached{false};
  // The transfer retry may re-open a lost device.
  std::atomic<bool> reopenEnabled{true};
  std::string wantedTag;
  std::string openedTag;  // the tag of the last successful OpenProbeByTag
  std::atomic<bool> attachInProgress{false};
  // Pause at the start of each attach callback; 1000 ms once a discovery
  // ended cleanly, so that a re-plugged probe can settle.
  std::atomic<std::uint32_t> settleDelayMs{0};
  // The last status of WDU_Init or of any pipe transfer, on any thread.
  std::atomic<KitStatus> lastStatus{0};
  // How many matching devices the attach callback passes over, untouched, in
  // the order the kit offers them, before it looks at one: 0 takes the first.
  // The channel's open counts it up to try the next device with the same ids
  // when one fails its check; a re-open keeps it, and so finds the same device.
  std::atomic<std::uint32_t> devicesToPass{0};
  // Matching devices offered since the layer was opened, taken or not.
  std::atomic<std::uint32_t> devicesOffered{0};
  // Why the kit could not open a matching device that is plugged in (no
  // permission, no usable driver), as the discoveries since OpenProbe began
  // found it; KIT_SUCCESS when none was found so.
  std::atomic<KitStatus> unopenedReason{KIT_SUCCESS};
};

ProbeLink& TheProbeLink();

inline constexpr std::uint32_t kReplugSettleDelayMs = 1000;

// The tag of every device whose serial-capture interface answers. Any other
// device's tag is its handle in eight hex digits, which never equals it.
inline constexpr const char* kProbeTag = "QV123456";

// Closes the kit's USB layer (when open) and forgets the device.
void ResetDiscovery();
// Opens the layer anew and takes the device with `tag`; true when one was
// found. The tag is a copy, so the link's own openedTag can be passed.
bool OpenProbeByTag(std::string tag);
// Closes the link and disables re-opens.
void CloseProbe();
// Closes the layer and releases the USB driver library.
void UnbindDriverLibrary();
// Opens the layer for the current profile and waits for the callbacks.
void DiscoverProbe();

// The kit's callbacks; the user data is the link's DeviceContext.
std::int32_t OnDeviceAttach(KitDeviceHandle device, const KitDeviceInfo* info, void* userData);
void OnDeviceDetach(KitDeviceHandle device, void* userData);

}  // namespace usb
