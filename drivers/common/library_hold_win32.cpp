/*
 * Windows version of the library hold: the module is found from the address of its own code, a
 * hold adds one reference that FreeLibrary gives back, and the folder comes from the module's file
 * name.
 */
#include <windows.h>

#include "drivers/common/library_hold.h"

namespace drivers {
namespace {

// This library's module handle; with `hold`, one more reference on it.
HMODULE ThisModule(bool hold) {
  // Without UNCHANGED_REFCOUNT, the lookup adds a reference that ReleaseThisLibrary must later
  // give back.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                      (hold ? 0 : GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  HMODULE module = nullptr;
  if (GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(&ThisModule), &module) == 0) {
    return nullptr;
  }
  return module;
}

}  // namespace

void* HoldThisLibrary() {
  return ThisModule(true);
}

void ReleaseThisLibrary(void* hold) {
  if (hold != nullptr) {
    FreeLibrary(static_cast<HMODULE>(hold));
  }
}

std::string ThisLibraryFolder() {
  const HMODULE module = ThisModule(false);
  char path[MAX_PATH];
  const DWORD length = module != nullptr ? GetModuleFileNameA(module, path, MAX_PATH) : 0;
  // A length of MAX_PATH means the name was cut short, so no folder is given.
  if (length == 0 || length >= MAX_PATH) {
    return {};
  }
  const std::string file(path, length);
  // Either separator ends the folder, so C:\kit\lib.dll gives C:\kit\.
  const std::size_t separator = file.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : file.substr(0, separator + 1);
}

}  // namespace drivers
