#pragma once

// The run-time binding of the debugger-interface library, loaded only for the
// probe recovery. Every name that cannot be resolved is reported in a warning
// dialog; special_features is the one optional name.

#include <string>

#include "platform/dynamic_library.h"
#include "recovery/debugger_api.h"

namespace recovery {

inline constexpr const char* kDebuggerLibraryName = "fwrefreshunit.dll";
inline constexpr const char* kOptionalEntryPoint = "special_features";

struct DebuggerLibrary {
#define LANTERNWAY_DEBUGGER_SLOT_TYPE(name, result, parameters, ...) \
  using name##Entry = result(*) parameters;
  DEBUGGER_ENTRY_POINTS(LANTERNWAY_DEBUGGER_SLOT_TYPE)
#undef LANTERNWAY_DEBUGGER_SLOT_TYPE

  bool loaded = false;  // a handle is held and must be released
  platform::LibraryHandle handle = nullptr;
  bool bindingOk = false;  // the last load found every required name

#define LANTERNWAY_DEBUGGER_SLOT(name, result, parameters, ...) name##Entry name = nullptr;
  DEBUGGER_ENTRY_POINTS(LANTERNWAY_DEBUGGER_SLOT)
#undef LANTERNWAY_DEBUGGER_SLOT
};

// The process's binding; the window's thread only.
DebuggerLibrary& TheDebuggerLibrary();

// Releases any earlier library, loads `path` and resolves the 57 names in
// order. Returns bindingOk.
bool Do_Load_Library(const std::string& path);
// Releases the library if one is held and clears every slot.
void Do_Unload_Library();

// Resolves one name into one slot; shows the warning dialog when it is missing
// and spoils the binding unless the name is the optional one.
void Assign_Entry_Point(platform::LibraryHandle library, void*& slot, const char* name);

}  // namespace recovery
