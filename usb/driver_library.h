#pragma once

// The run-time binding of the USB driver library, and the guarded wrappers
// through which every kit call goes. While no library is bound, the wrappers
// call nothing and answer with fixed results.

#include <atomic>
#include <string>

#include "platform/dynamic_library.h"
#include "usb/kit_api.h"

namespace usb {

// What WDU_Init answers while no library is bound.
inline constexpr KitStatus kUnboundInitStatus = 0x1234BEEFu;

// The library file names, tried in this order: each first in the program's
// folder (when there is one), then by bare name through the host loader's
// search.
inline constexpr const char* kManagerLibraryName = "QVUSBMGR.DLL";
inline constexpr const char* kKitLibraryName = "WDAPI900.DLL";

struct DriverLibrary {
#define LANTERNWAY_KIT_SLOT_TYPE(name, result, parameters) using name##Entry = result(*) parameters;
  KIT_ENTRY_POINTS(LANTERNWAY_KIT_SLOT_TYPE)
#undef LANTERNWAY_KIT_SLOT_TYPE

  // A library is loaded and every entry point resolved. Read by every thread.
  std::atomic<bool> bound{false};
  // The library held, also one that loaded but lacked a name.
  platform::LibraryHandle handle = nullptr;
  // The file name last handed to LoadDriverLibrary, whole, whether or not it
  // loaded.
  std::string libraryPath;

#define LANTERNWAY_KIT_SLOT(name, result, parameters) std::atomic<name##Entry> name{nullptr};
  KIT_ENTRY_POINTS(LANTERNWAY_KIT_SLOT)
#undef LANTERNWAY_KIT_SLOT
  // Our own libraries' two names more; null for any other library.
  std::atomic<KitUnopenedDevicesEntry> KitUnopenedDevices{nullptr};
  std::atomic<KitDeviceSerialEntry> KitDeviceSerial{nullptr};
};

// The process's binding.
DriverLibrary& TheDriverLibrary();

// Loads the first library of the search that binds completely. Hosts of the
// classes 0, 1 and 4 load nothing.
void BindDriverLibrary();
// Loads `path` and resolves the 27 names; returns whether all were found.
bool LoadDriverLibrary(const std::string& path);
// Releases the library held and clears every slot.
void UnloadDriverLibrary();

// The guarded wrappers. Results while unbound: Stat2Str null, WDU_Init
// kUnboundInitStatus, the other statuses 0.
const char* Stat2Str(KitStatus status);
KitStatus WDU_Init(KitDriverHandle* driver, const KitMatchEntry* matchTable,
                   std::uint32_t matchCount, const KitEventTable* events, std::uint32_t options);
void WDU_Uninit(KitDriverHandle driver);
KitStatus WDU_SetInterface(KitDeviceHandle device, std::uint32_t interfaceNumber,
                           std::uint32_t alternateSetting);
KitStatus WDU_ResetPipe(KitDeviceHandle device, std::uint32_t pipe);
KitStatus WDU_Transfer(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                       std::uint32_t options, void* buffer, std::uint32_t length,
                       std::uint32_t* transferred, const std::uint8_t* setupPacket,
                       std::uint32_t timeoutMs);
KitStatus WDU_HaltTransfer(KitDeviceHandle device, std::uint32_t pipe);
KitStatus ThreadStart(KitThreadHandle* thread, KitThreadFunction function, void* context);
void ThreadWait(KitThreadHandle thread);
// 0 and *reason KIT_SUCCESS while unbound or where the library lacks the name.
std::uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason);
// The device's serial number; empty while unbound, where the library lacks
// the name, or when the device reports none.
std::string KitDeviceSerial(KitDeviceHandle device);

}  // namespace usb
