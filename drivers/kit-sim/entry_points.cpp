// The kit's 27 entry points, KitUnopenedDevices and KitDeviceSerial. The device calls forward to
// the library's one
// Simulator; the KitSim_ control functions are exported by control.cpp.

#include <thread>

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

namespace {

// What ThreadStart hands out.
struct KitThread {
  std::thread thread;
};

}  // namespace

// ---- The nine the program uses. ----

KIT_API const char* Stat2Str(KitStatus status) {
  switch (status) {
    case KIT_SUCCESS:
      return "success";
    case KIT_INVALID_PARAMETER:
      return "invalid parameter";
    case KIT_NOT_SUPPORTED:
      return "not supported";
    case KIT_FAILED:
      return "failed";
    case KIT_INSUFFICIENT_RESOURCES:
      return "insufficient resources";
    case KIT_BUSY:
      return "device busy";
    case KIT_STALL:
      return "endpoint stalled";
    case KIT_ACCESS_DENIED:
      return "access denied";
    case KIT_OVERFLOW:
      return "data overflow";
    case KIT_CANCELLED:
      return "transfer cancelled";
    case KIT_NOT_INITIALIZED:
      return "not initialized";
    case KIT_DEVICE_GONE:
      return "device gone";
    case KIT_TIMEOUT:
      return "time-out";
    default:
      return "unknown status";
  }
}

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

KIT_API KitStatus ThreadStart(KitThreadHandle* thread, KitThreadFunction function, void* context) {
  if (thread == nullptr || function == nullptr) {
    return KIT_INVALID_PARAMETER;
  }
  try {
    *thread = new KitThread{std::thread(function, context)};
  } catch (...) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
  return KIT_SUCCESS;
}

KIT_API void ThreadWait(KitThreadHandle thread) {
  auto* started = static_cast<KitThread*>(thread);
  if (started == nullptr) {
    return;
  }
  if (started->thread.get_id() == std::this_thread::get_id()) {
    started->thread.detach();  // a thread cannot join itself
  } else {
    started->thread.join();
  }
  delete started;
}

// ---- The others: not supported. ----

KIT_API KitStatus EventRegister(KitEventHandle*, KitDriverHandle, KitEventCallback, void*) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus EventUnregister(KitEventHandle) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus EventAlloc(KitEventHandle*) {
  return KIT_NOT_SUPPORTED;
}
KIT_API void EventFree(KitEventHandle) {}
KIT_API KitStatus EventDup(KitEventHandle, KitEventHandle*) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_GetDeviceInfo(KitDeviceHandle, KitDeviceInfo*) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_ResetDevice(KitDeviceHandle, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_Wakeup(KitDeviceHandle, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_TransferDefaultPipe(KitDeviceHandle, uint32_t, uint32_t, void*, uint32_t,
                                          uint32_t*, const uint8_t*, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_TransferBulk(KitDeviceHandle, uint32_t, uint32_t, uint32_t, void*, uint32_t,
                                   uint32_t*, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_TransferIsoch(KitDeviceHandle, uint32_t, uint32_t, uint32_t, void*, uint32_t,
                                    uint32_t*, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus WDU_TransferInterrupt(KitDeviceHandle, uint32_t, uint32_t, uint32_t, void*,
                                        uint32_t, uint32_t*, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API void ThreadStop(KitThreadHandle) {}
KIT_API KitStatus OsEventCreate(KitOsEvent*) {
  return KIT_NOT_SUPPORTED;
}
KIT_API void OsEventClose(KitOsEvent) {}
KIT_API KitStatus OsEventWait(KitOsEvent, uint32_t) {
  return KIT_NOT_SUPPORTED;
}
KIT_API KitStatus OsEventSignal(KitOsEvent) {
  return KIT_NOT_SUPPORTED;
}
KIT_API void FreeDllPtr(void*) {}
