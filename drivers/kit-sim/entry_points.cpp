// The kit's device calls, KitUnopenedDevices and KitDeviceSerial, forwarded to
// the library's one Simulator. The entry points every kit of ours shares are in
// drivers/common/kit_entry_points.cpp; the KitSim_ control functions are
// exported by control.cpp.

// clang-format off
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"
// clang-format on

#include "drivers/kit-sim/demo.h"
#include "drivers/kit-sim/simulator.h"

KIT_ENTRY_POINTS(KIT_DECLARE_ENTRY_POINT)
KIT_DECLARE_UNOPENED_DEVICES()
KIT_DECLARE_DEVICE_SERIAL()

using kitsim::TheSimulator;

// ---- The device calls. ----

KIT_API KitStatus WDU_Init(KitDriverHandle* driver, const KitMatchEntry* matchTable,
                           uint32_t matchCount, const KitEventTable* events, uint32_t) {
  kitsim::PrepareDemo();
  return TheSimulator().Init(driver, matchTable, matchCount, events);
}

KIT_API void WDU_Uninit(KitDriverHandle driver) {
  TheSimulator().Uninit(driver);
}

KIT_API KitStatus WDU_SetInterface(KitDeviceHandle device, uint32_t interfaceNumber,
                                   uint32_t alternateSetting) {
  return TheSimulator().SetInterface(device, interfaceNumber, alternateSetting);
}

KIT_API KitStatus WDU_ResetPipe(KitDeviceHandle device, uint32_t pipe) {
  return TheSimulator().ResetPipe(device, pipe);
}

KIT_API KitStatus WDU_Transfer(KitDeviceHandle device, uint32_t pipe, uint32_t direction, uint32_t,
                               void* buffer, uint32_t length, uint32_t* transferred, const uint8_t*,
                               uint32_t timeoutMs) {
  return TheSimulator().Transfer(device, pipe, direction, buffer, length, transferred, timeoutMs);
}

KIT_API KitStatus WDU_HaltTransfer(KitDeviceHandle device, uint32_t pipe) {
  return TheSimulator().HaltTransfer(device, pipe);
}

KIT_API uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason) {
  return TheSimulator().UnopenedDevices(driver, reason);
}

KIT_API KitStatus KitDeviceSerial(KitDeviceHandle device, char* text, uint32_t size) {
  return TheSimulator().DeviceSerial(device, text, size);
}
