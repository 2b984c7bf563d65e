/*
 * Binds the USB driver kit's entry points at run time into the one DriverLibrary, gLibrary, and
 * sends every kit call through wrappers that check that binding. LoadDriverLibrary unloads
 * whatever was held, opens the file, resolves each name into an atomic slot, and only then stores
 * bound. The wrappers load bound with acquire before they read a slot, so a thread that sees true
 * also sees the slots stored before it. BindDriverLibrary tries two library names, each in the
 * program folder and then by bare name, and stops at the first complete binding. While nothing is
 * bound, the wrappers call nothing and answer with fixed results.
 */
#include "usb/driver_library.h"

#include <cstring>
#include <utility>

#include "support/host_os.h"
#include "support/text.h"

namespace usb {
namespace {

// The library reads the table as two 16-bit ids and six reserved bytes, with no padding between
// entries.
static_assert(sizeof(KitMatchEntry) == 10, "a match entry is 10 bytes");

DriverLibrary gLibrary;

template <class Entry>
void ResolveInto(std::atomic<Entry>& slot, platform::LibraryHandle library, const char* name,
                 bool& complete) {
  // The symbol arrives as an object pointer and is copied bytewise into the function-pointer type.
  // A missing name still stores null in the slot, and it clears `complete`.
  void* address = platform::ResolveSymbol(library, name);
  Entry entry = nullptr;
  static_assert(sizeof entry == sizeof address);
  std::memcpy(&entry, &address, sizeof entry);
  slot.store(entry, std::memory_order_release);
  if (entry == nullptr) {
    complete = false;
  }
}

void ClearSlots() {
// Expands to one store of null for each of the 27 kit slots; the two optional slots follow.
#define LANTERNWAY_CLEAR_SLOT(name, result, parameters) \
  gLibrary.name.store(nullptr, std::memory_order_release);
  KIT_ENTRY_POINTS(LANTERNWAY_CLEAR_SLOT)
#undef LANTERNWAY_CLEAR_SLOT
  gLibrary.KitUnopenedDevices.store(nullptr, std::memory_order_release);
  gLibrary.KitDeviceSerial.store(nullptr, std::memory_order_release);
}

// The slot's entry while the binding is complete; null otherwise.
template <class Entry>
Entry Bound(const std::atomic<Entry>& slot) {
  // bound is checked first, so the entries of a library that resolved only in part are never
  // called.
  if (!gLibrary.bound.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return slot.load(std::memory_order_acquire);
}

}  // namespace

DriverLibrary& TheDriverLibrary() {
  return gLibrary;
}

void BindDriverLibrary() {
  switch (support::HostOsClass()) {
    case 0:
    case 1:
    case 4:
      return;
    default:
      break;
  }
  // Without a program folder the by-folder names are left out, not replaced.
  const std::string folder = support::ProgramFolder();
  // The order is manager in folder, manager bare, kit in folder, kit bare. A library that loads
  // but lacks a name returns false, and the search goes on.
  for (const char* name : {kManagerLibraryName, kKitLibraryName}) {
    if (!folder.empty() && LoadDriverLibrary(folder + name)) {
      return;
    }
    if (LoadDriverLibrary(name)) {
      return;
    }
  }
}

bool LoadDriverLibrary(const std::string& path) {
  // The path is recorded before anything else, so it names the last attempt even when that attempt
  // fails. The unload drops any earlier handle and leaves bound false while the slots are filled.
  gLibrary.libraryPath = path;
  UnloadDriverLibrary();
  platform::LibraryHandle library = nullptr;
  try {
    library = platform::OpenLibrary(path);
    // When the open fails, the unload above has already cleared everything.
    if (library == nullptr) {
      return false;
    }
    // The handle is kept even when names turn out to be missing, so that UnloadDriverLibrary can
    // release it later.
    gLibrary.handle = library;
    bool complete = true;
#define LANTERNWAY_RESOLVE_SLOT(name, result, parameters) \
  ResolveInto(gLibrary.name, library, #name, complete);
    KIT_ENTRY_POINTS(LANTERNWAY_RESOLVE_SLOT)
#undef LANTERNWAY_RESOLVE_SLOT
    bool optional = true;  // its absence leaves the binding complete
    // The optional names report into their own flag, which is never read, so their absence leaves
    // `complete` as it was.
    ResolveInto(gLibrary.KitUnopenedDevices, library, KIT_UNOPENED_DEVICES_NAME, optional);
    ResolveInto(gLibrary.KitDeviceSerial, library, KIT_DEVICE_SERIAL_NAME, optional);
    // Stored with release after every slot, so a reader that sees true sees all of them.
    gLibrary.bound.store(complete, std::memory_order_release);
    return complete;
  } catch (...) {
    // Loading ran code of the library's that raised; nothing of it is kept.
    ClearSlots();
    gLibrary.handle = nullptr;
    gLibrary.bound.store(false, std::memory_order_release);
    // The handle is closed here, because gLibrary no longer holds it.
    if (library != nullptr) {
      platform::CloseLibrary(library);
    }
    return false;
  }
}

void UnloadDriverLibrary() {
  // bound is cleared before the slots. A wrapper that passed the check just before this then reads
  // a null slot, which it treats like an unbound library.
  gLibrary.bound.store(false, std::memory_order_release);
  ClearSlots();
  // A library that loaded without all its names is released here too, so no
  // handle is ever left behind.
  if (platform::LibraryHandle library = std::exchange(gLibrary.handle, nullptr)) {
    platform::CloseLibrary(library);
  }
}

const char* Stat2Str(KitStatus status) {
  auto entry = Bound(gLibrary.Stat2Str);
  // Unbound, the answer is null rather than a text.
  return entry != nullptr ? entry(status) : nullptr;
}

KitStatus WDU_Init(KitDriverHandle* driver, const KitMatchEntry* matchTable,
                   std::uint32_t matchCount, const KitEventTable* events, std::uint32_t options) {
  auto entry = Bound(gLibrary.WDU_Init);
  return entry != nullptr ? entry(driver, matchTable, matchCount, events, options)
                          : kUnboundInitStatus;
}

void WDU_Uninit(KitDriverHandle driver) {
  if (auto entry = Bound(gLibrary.WDU_Uninit)) {
    entry(driver);
  }
}

KitStatus WDU_SetInterface(KitDeviceHandle device, std::uint32_t interfaceNumber,
                           std::uint32_t alternateSetting) {
  auto entry = Bound(gLibrary.WDU_SetInterface);
  // Unbound, this answers KIT_SUCCESS, as the transfer, reset and thread wrappers below do, so a
  // caller cannot tell an unbound library from success by the status.
  return entry != nullptr ? entry(device, interfaceNumber, alternateSetting) : KIT_SUCCESS;
}

KitStatus WDU_ResetPipe(KitDeviceHandle device, std::uint32_t pipe) {
  auto entry = Bound(gLibrary.WDU_ResetPipe);
  return entry != nullptr ? entry(device, pipe) : KIT_SUCCESS;
}

KitStatus WDU_Transfer(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                       std::uint32_t options, void* buffer, std::uint32_t length,
                       std::uint32_t* transferred, const std::uint8_t* setupPacket,
                       std::uint32_t timeoutMs) {
  auto entry = Bound(gLibrary.WDU_Transfer);
  return entry != nullptr ? entry(device, pipe, direction, options, buffer, length, transferred,
                                  setupPacket, timeoutMs)
                          : KIT_SUCCESS;
}

KitStatus WDU_HaltTransfer(KitDeviceHandle device, std::uint32_t pipe) {
  auto entry = Bound(gLibrary.WDU_HaltTransfer);
  return entry != nullptr ? entry(device, pipe) : KIT_SUCCESS;
}

KitStatus ThreadStart(KitThreadHandle* thread, KitThreadFunction function, void* context) {
  auto entry = Bound(gLibrary.ThreadStart);
  return entry != nullptr ? entry(thread, function, context) : KIT_SUCCESS;
}

void ThreadWait(KitThreadHandle thread) {
  if (auto entry = Bound(gLibrary.ThreadWait)) {
    entry(thread);
  }
}

std::uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason) {
  // told starts at KIT_SUCCESS in case the entry does not write it. reason is KIT_SUCCESS whenever
  // the count is 0, whatever the library wrote.
  KitStatus told = KIT_SUCCESS;
  auto entry = Bound(gLibrary.KitUnopenedDevices);
  const std::uint32_t count = entry != nullptr ? entry(driver, &told) : 0;
  if (reason != nullptr) {
    *reason = count != 0 ? told : KIT_SUCCESS;
  }
  return count;
}

std::string KitDeviceSerial(KitDeviceHandle device) {
  auto entry = Bound(gLibrary.KitDeviceSerial);
  if (entry == nullptr) {
    return {};
  }
  // The size passed includes the terminator, so the library may write at most kMaxText characters.
  char text[support::kMaxText + 1] = {};
  if (entry(device, text, sizeof text) != KIT_SUCCESS) {
    return {};
  }
  // The last byte is forced to NUL, so the conversion to std::string stops inside the buffer.
  text[sizeof text - 1] = '\0';  // whatever the library left there
  return text;
}

}  // namespace usb
