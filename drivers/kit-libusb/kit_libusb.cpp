// The kit's entry points over libusb-1.0, KitUnopenedDevices and
// KitDeviceSerial. Only these
// names leave the library.
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"

#include <new>
#include <system_error>
#include <thread>

#include "drivers/kit-libusb/devices.h"
#include "drivers/kit-libusb/kit_status.h"
#include "drivers/kit-libusb/watch.h"

KIT_ENTRY_POINTS(KIT_DECLARE_ENTRY_POINT)
KIT_DECLARE_UNOPENED_DEVICES()
KIT_DECLARE_DEVICE_SERIAL()

namespace {

struct KitThread {
  std::thread thread;
};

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

const char* Stat2Str(KitStatus status) {
  return kitusb::StatusText(status);
}

KitStatus WDU_Init(KitDriverHandle* driver, const KitMatchEntry* matchTable, uint32_t matchCount,
                   const KitEventTable* events, uint32_t /*options*/) {
  if (driver != nullptr) {
    *driver = 0;
  }
  if (driver == nullptr || events == nullptr || events->attach == nullptr ||
      (matchCount > 0 && matchTable == nullptr)) {
    return KIT_INVALID_PARAMETER;
  }
  return Guarded([&] { return kitusb::Watch::Start(matchTable, matchCount, *events, driver); });
}

void WDU_Uninit(KitDriverHandle driver) {
  kitusb::Watch::Stop(driver);
}

uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason) {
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

KitStatus ThreadStart(KitThreadHandle* thread, KitThreadFunction function, void* context) {
  if (thread == nullptr) {
    return KIT_INVALID_PARAMETER;
  }
  *thread = nullptr;
  if (function == nullptr) {
    return KIT_INVALID_PARAMETER;
  }
  auto* started = new (std::nothrow) KitThread;
  if (started == nullptr) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
  try {
    started->thread = std::thread(function, context);
  } catch (const std::system_error&) {
    delete started;
    return KIT_INSUFFICIENT_RESOURCES;
  }
  *thread = started;
  return KIT_SUCCESS;
}

void ThreadWait(KitThreadHandle thread) {
  auto* started = static_cast<KitThread*>(thread);
  if (started == nullptr) {
    return;
  }
  if (started->thread.joinable()) {
    // A thread cannot join itself; it is let go instead.
    if (started->thread.get_id() == std::this_thread::get_id()) {
      started->thread.detach();
    } else {
      started->thread.join();
    }
  }
  delete started;
}

// ---- Entry points this program never calls. ----

KitStatus EventRegister(KitEventHandle* /*event*/, KitDriverHandle /*driver*/,
                        KitEventCallback /*callback*/, void* /*userData*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus EventUnregister(KitEventHandle /*event*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus EventAlloc(KitEventHandle* /*event*/) {
  return KIT_NOT_SUPPORTED;
}

void EventFree(KitEventHandle /*event*/) {}

KitStatus EventDup(KitEventHandle /*source*/, KitEventHandle* /*copy*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_GetDeviceInfo(KitDeviceHandle /*device*/, KitDeviceInfo* /*info*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_ResetDevice(KitDeviceHandle /*device*/, uint32_t /*options*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_Wakeup(KitDeviceHandle /*device*/, uint32_t /*options*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_TransferDefaultPipe(KitDeviceHandle /*device*/, uint32_t /*direction*/,
                                  uint32_t /*options*/, void* /*buffer*/, uint32_t /*length*/,
                                  uint32_t* /*transferred*/, const uint8_t* /*setupPacket*/,
                                  uint32_t /*timeoutMs*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_TransferBulk(KitDeviceHandle /*device*/, uint32_t /*pipe*/, uint32_t /*direction*/,
                           uint32_t /*options*/, void* /*buffer*/, uint32_t /*length*/,
                           uint32_t* /*transferred*/, uint32_t /*timeoutMs*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_TransferIsoch(KitDeviceHandle /*device*/, uint32_t /*pipe*/, uint32_t /*direction*/,
                            uint32_t /*options*/, void* /*buffer*/, uint32_t /*length*/,
                            uint32_t* /*transferred*/, uint32_t /*timeoutMs*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus WDU_TransferInterrupt(KitDeviceHandle /*device*/, uint32_t /*pipe*/,
                                uint32_t /*direction*/, uint32_t /*options*/, void* /*buffer*/,
                                uint32_t /*length*/, uint32_t* /*transferred*/,
                                uint32_t /*timeoutMs*/) {
  return KIT_NOT_SUPPORTED;
}

void ThreadStop(KitThreadHandle /*thread*/) {}

KitStatus OsEventCreate(KitOsEvent* /*event*/) {
  return KIT_NOT_SUPPORTED;
}

void OsEventClose(KitOsEvent /*event*/) {}

KitStatus OsEventWait(KitOsEvent /*event*/, uint32_t /*timeoutSeconds*/) {
  return KIT_NOT_SUPPORTED;
}

KitStatus OsEventSignal(KitOsEvent /*event*/) {
  return KIT_NOT_SUPPORTED;
}

void FreeDllPtr(void* /*pointer*/) {}
