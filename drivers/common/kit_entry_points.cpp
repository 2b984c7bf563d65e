// The kit entry points that are the same in every kit library of ours: the
// status texts, the threads, and the names the program never calls, which
// answer KIT_NOT_SUPPORTED. Built into each kit library, whose own file holds
// the rest.

// clang-format off
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"
// clang-format on

#include <new>
#include <system_error>
#include <thread>

KIT_ENTRY_POINTS(KIT_DECLARE_ENTRY_POINT)

namespace {

// What ThreadStart hands out.
struct KitThread {
  std::thread thread;
};

}  // namespace

const char* Stat2Str(KitStatus status) {
  switch (status) {
    case KIT_SUCCESS:
      return "Success";
    case KIT_INVALID_PARAMETER:
      return "Invalid parameter";
    case KIT_NOT_SUPPORTED:
      return "Not supported by this driver library";
    case KIT_FAILED:
      return "The USB operation failed";
    case KIT_INSUFFICIENT_RESOURCES:
      return "Insufficient resources";
    case KIT_BUSY:
      return "The device or interface is busy";
    case KIT_STALL:
      return "The endpoint stalled";
    case KIT_ACCESS_DENIED:
      return "Access to the USB device was denied";
    case KIT_OVERFLOW:
      return "The device sent more data than was asked for";
    case KIT_CANCELLED:
      return "The transfer was cancelled";
    case KIT_NOT_INITIALIZED:
      return "The driver is not initialized";
    case KIT_DEVICE_GONE:
      return "The USB device is no longer attached";
    case KIT_TIMEOUT:
      return "The transfer timed out";
    default:
      return "Unrecognized status";
  }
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
