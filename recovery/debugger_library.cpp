/*
 * Loads the debugger-interface library at run time and fills the process-wide binding's typed
 * entry-point slots from its exported names. Do_Load_Library first releases any earlier library,
 * then opens the new one and marks it loaded and whole. It then resolves each listed name in order
 * through Assign, which calls Assign_Entry_Point and copies the address into the slot. A missing
 * name shows a warning and, unless it is the optional name, clears bindingOk, yet resolving goes
 * on for the rest.
 */
#include "recovery/debugger_library.h"

#include <cstring>

#include "support/message_dialog.h"
#include "support/text.h"
#include "support/trace_log.h"

namespace recovery {
namespace {

DebuggerLibrary gLibrary;

template <class Entry>
void Assign(platform::LibraryHandle library, Entry& slot, const char* name) {
  void* address = nullptr;
  Assign_Entry_Point(library, address, name);
  // The address comes back as a data pointer, and its bytes are copied into a function-pointer
  // slot, so both must be the same size; the assertion checks this at compile time.
  static_assert(sizeof slot == sizeof address);
  std::memcpy(&slot, &address, sizeof slot);
}

// Leaves the routine's trace depth as it found it, also on an exception.
struct TraceScope {
  explicit TraceScope(const std::string& text) { support::TraceEnter(text); }
  ~TraceScope() { support::TraceLeave(); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};

}  // namespace

DebuggerLibrary& TheDebuggerLibrary() {
  return gLibrary;
}

void Assign_Entry_Point(platform::LibraryHandle library, void*& slot, const char* name) {
  slot = platform::ResolveSymbol(library, name);
  if (slot != nullptr) {
    return;
  }
  const std::int32_t code = platform::LastLibraryError();
  support::GuardedMessageDlg(support::CutText(std::string("DLL Load Warning : ") + name +
                                              " not assigned(" + support::DecText(code) + ")."),
                             platform::DialogKind::kError, platform::kButtonOk, 0);
  if (std::strcmp(name, kOptionalEntryPoint) != 0) {
    // The optional name still gets its warning dialog but leaves bindingOk as it was.
    gLibrary.bindingOk = false;
  }
}

bool Do_Load_Library(const std::string& path) {
  const TraceScope trace(support::CutText("Do_Load_Library(" + path + ") - (internal)"));
  Do_Unload_Library();
  platform::LibraryHandle library = platform::OpenLibrary(path);
  if (library != nullptr) {
    gLibrary.handle = library;
    gLibrary.loaded = true;
    gLibrary.bindingOk = true;
#define LANTERNWAY_ASSIGN(name, result, parameters, ...) Assign(library, gLibrary.name, #name);
    DEBUGGER_ENTRY_POINTS(LANTERNWAY_ASSIGN)
#undef LANTERNWAY_ASSIGN
  }
  // When the open fails, bindingOk keeps the false that Do_Unload_Library just set, so the result
  // is false.
  return gLibrary.bindingOk;
}

void Do_Unload_Library() {
  if (gLibrary.loaded) {
    platform::CloseLibrary(gLibrary.handle);
  }
  // Resetting the whole struct also nulls every entry-point slot and clears loaded and bindingOk.
  gLibrary = DebuggerLibrary{};
}

}  // namespace recovery
