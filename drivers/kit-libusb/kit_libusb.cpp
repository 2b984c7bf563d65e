// The kit's device calls over libusb-1.0, KitUnopenedDevices and
// KitDeviceSerial; the entry points every kit of ours shares are in
// drivers/common/kit_entry_points.cpp. Only these names leave the library.
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"

#include "drivers/kit-libusb/devices.h"
#include "drivers/kit-libusb/kit_status.h"
#include "drivers/kit-libusb/watch.h"

KIT_ENTRY_POINTS(KIT_DECLARE_ENTRY_POINT)
KIT_DECLARE_UNOPENED_DEVICES()
KIT_DECLARE_DEVICE_SERIAL()

namespace {

// No exception may cross the C boundary; the only ones here are failed
// allocations.
template <class Call>
KitStatus Guarded(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace

KitStatus WDU_Init(KitDriverHandle* driver, const KitMatchEntry* matchTable, uint32_t matchCount,
                   const KitEventTable* events, uint32_t /*options*/) {
  // Cleared before the checks so that a failed init leaves the caller holding 0, which no handle
  // table ever hands out; Start writes the real id only on success.
  if (driver != nullptr) {
    *driver = 0;
  }
  // attach is required because every offered interface is passed to it unconditionally, while a
  // null detach is just skipped; with no match entries the table may be null.
  if (driver == nullptr || events == nullptr || events->attach == nullptr ||
      (matchCount > 0 && matchTable == nullptr)) {
    return KIT_INVALID_PARAMETER;
  }
  return Guarded([&] { return kitusb::Watch::Start(matchTable, matchCount, *events, driver); });
}

void WDU_Uninit(KitDriverHandle driver) {
  // Unknown or already stopped handles, and a call from one of the watch's own callbacks, return
  // without effect.
  kitusb::Watch::Stop(driver);
}

uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason) {
  // Preset because Unopened writes a reason only when some device stays unopened.
  if (reason != nullptr) {
    *reason = KIT_SUCCESS;
  }
  try {
    return kitusb::Watch::Unopened(driver, reason);
  } catch (...) {
    return 0;
  }
}

KitStatus KitDeviceSerial(KitDeviceHandle device, char* text, uint32_t size) {
  if (text == nullptr || size == 0) {
    return KIT_INVALID_PARAMETER;
  }
  // Emptied first so that any failure, a stale handle included, still leaves a terminated string;
  // size 0 is refused above because even the terminator would not fit.
  text[0] = '\0';
  return Guarded([&] { return kitusb::DeviceSerial(device, text, size); });
}

KitStatus WDU_SetInterface(KitDeviceHandle device, uint32_t interfaceNumber,
                           uint32_t alternateSetting) {
  return Guarded([&] { return kitusb::SetInterface(device, interfaceNumber, alternateSetting); });
}

KitStatus WDU_ResetPipe(KitDeviceHandle device, uint32_t pipe) {
  return Guarded([&] { return kitusb::ResetPipe(device, pipe); });
}

// options and setupPacket are accepted and ignored.
KitStatus WDU_Transfer(KitDeviceHandle device, uint32_t pipe, uint32_t direction,
                       uint32_t /*options*/, void* buffer, uint32_t length, uint32_t* transferred,
                       const uint8_t* /*setupPacket*/, uint32_t timeoutMs) {
  return Guarded([&] {
    return kitusb::Transfer(device, pipe, direction, buffer, length, transferred, timeoutMs);
  });
}

KitStatus WDU_HaltTransfer(KitDeviceHandle device, uint32_t pipe) {
  return Guarded([&] { return kitusb::HaltTransfer(device, pipe); });
}
