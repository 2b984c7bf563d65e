#pragma once

// Debugger libraries from a test's side: binding a loaded one by name, laying
// a build of the simulated one out in a program folder under the name the
// program loads, and the simulation's script and call record through the
// DebuggerSim_ functions of the copy that is loaded. Link
// lanternway_debugger_sim_testing for the builds' paths.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/debugger-sim/debugger_sim_control.h"
#include "platform/dynamic_library.h"
#include "recovery/debugger_api.h"

namespace debugger_testing {

// The entry points of a loaded debugger library, resolved by name; null where
// it lacks the name.
struct EntryPoints {
#define LANTERNWAY_ENTRY_SLOT(name, result, parameters, ...) result(*name) parameters = nullptr;
  DEBUGGER_ENTRY_POINTS(LANTERNWAY_ENTRY_SLOT)
#undef LANTERNWAY_ENTRY_SLOT
  std::vector<std::string> missing;  // the names it lacks, in the list's order
};

template <class Function>
Function ResolveAs(platform::LibraryHandle library, const char* name) {
  void* address = platform::ResolveSymbol(library, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

inline EntryPoints BindEntryPoints(platform::LibraryHandle library) {
  EntryPoints entries;
#define LANTERNWAY_RESOLVE(name, result, parameters, ...)           \
  entries.name = ResolveAs<decltype(entries.name)>(library, #name); \
  if (entries.name == nullptr) entries.missing.emplace_back(#name);
  DEBUGGER_ENTRY_POINTS(LANTERNWAY_RESOLVE)
#undef LANTERNWAY_RESOLVE
  return entries;
}

inline std::vector<std::string> EntryPointNames() {
  return {
#define LANTERNWAY_NAME(name, result, parameters, ...) #name,
      DEBUGGER_ENTRY_POINTS(LANTERNWAY_NAME)
#undef LANTERNWAY_NAME
  };
}

inline constexpr const char* kDebuggerLibraryName = "fwrefreshunit.dll";

enum class SimBuild {
  kComplete,           // all 57 entry points
  kNoEntryPoints,      // none of them; the DebuggerSim_ functions only
  kNoSpecialFeatures,  // all but special_features
  kNoEarlyName,        // all but get_enumerated_number_of_ports
};

inline const char* SimBuildFile(SimBuild build) {
  switch (build) {
    case SimBuild::kComplete:
      return DEBUGGER_SIM_FILE;
    case SimBuild::kNoEntryPoints:
      return DEBUGGER_SIM_NONE_FILE;
    case SimBuild::kNoSpecialFeatures:
      return DEBUGGER_SIM_NO_SPECIAL_FILE;
    case SimBuild::kNoEarlyName:
      return DEBUGGER_SIM_NO_EARLY_FILE;
  }
  throw std::invalid_argument("no such build of the simulated debugger library");
}

// Copies the build into `folder` (made when missing) as fwrefreshunit.dll and
// returns the copy's path.
inline std::filesystem::path PlaceDebuggerLibrary(const std::filesystem::path& folder,
                                                  SimBuild build = SimBuild::kComplete) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / kDebuggerLibraryName;
  std::filesystem::copy_file(SimBuildFile(build), copy,
                             std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// The script and record of one loaded copy. Each copy keeps its own, so pass
// the handle of the copy that the code under test loads (opening the same path
// again hands out the same library). A copy forgets its script and record when
// its last handle closes: keep the handle open while the script is needed.
class DebuggerSim {
 public:
  // Throws std::runtime_error when the library lacks a DebuggerSim_ function.
  explicit DebuggerSim(platform::LibraryHandle library)
      : reset_(Control<decltype(reset_)>(library, "DebuggerSim_Reset")),
        addPort_(Control<decltype(addPort_)>(library, "DebuggerSim_AddPort")),
        setPortCounts_(Control<decltype(setPortCounts_)>(library, "DebuggerSim_SetPortCounts")),
        callCount_(Control<decltype(callCount_)>(library, "DebuggerSim_CallCount")),
        call_(Control<decltype(call_)>(library, "DebuggerSim_Call")),
        clearCalls_(Control<decltype(clearCalls_)>(library, "DebuggerSim_ClearCalls")),
        openPort_(Control<decltype(openPort_)>(library, "DebuggerSim_OpenPort")) {}

  // Adds a port of type 3 after the others; open_port on it succeeds when
  // `opens` is true.
  void AddPort(const std::string& description, bool opens = true) const {
    addPort_(description.c_str(), opens ? 1 : 0);
  }
  // The answers of the first and of every later get_enumerated_number_of_ports(3)
  // after this or after a re-enumeration.
  void SetPortCounts(std::uint32_t first, std::uint32_t second) const {
    setPortCounts_(first, second);
  }
  // The calls recorded so far, oldest first, e.g. "get_port_descriptor(3,2)".
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    const std::size_t count = callCount_();
    for (std::size_t index = 0; index < count; ++index) calls.emplace_back(call_(index));
    return calls;
  }
  void ClearCalls() const { clearCalls_(); }
  // The number of the open port; 0 when none is.
  std::int32_t OpenPort() const { return openPort_(); }
  // Forgets the ports, the scripted counts, the open port and the record.
  void Reset() const { reset_(); }

 private:
  template <class Function>
  static Function Control(platform::LibraryHandle library, const char* name) {
    const Function function = ResolveAs<Function>(library, name);
    if (function == nullptr) {
      throw std::runtime_error(std::string("the debugger library lacks ") + name);
    }
    return function;
  }

  decltype(&DebuggerSim_Reset) reset_;
  decltype(&DebuggerSim_AddPort) addPort_;
  decltype(&DebuggerSim_SetPortCounts) setPortCounts_;
  decltype(&DebuggerSim_CallCount) callCount_;
  decltype(&DebuggerSim_Call) call_;
  decltype(&DebuggerSim_ClearCalls) clearCalls_;
  decltype(&DebuggerSim_OpenPort) openPort_;
};

}  // namespace debugger_testing
