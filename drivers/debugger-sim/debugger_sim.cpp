// A simulated debugger library. The ports it enumerates and whether they open
// come from the DebuggerSim_ script; every entry point records its call, and
// those a real probe would need answer the defined failure.
//
// The binding tests build it with names left out: DEBUGGER_SIM_HIDE_ENTRY_POINTS
// keeps all 57 from being exported, and defining a name to another one (e.g.
// special_features=special_features_absent) exports it under the other name.
#if defined(DEBUGGER_SIM_HIDE_ENTRY_POINTS)
#define DEBUGGER_API extern "C"
#else
#include "drivers/common/kit_export.h"
#endif

#if defined(_WIN32)
#define DEBUGGER_SIM_CONTROL_API __declspec(dllexport)
#else
#define DEBUGGER_SIM_CONTROL_API __attribute__((visibility("default")))
#endif

#include "drivers/common/debugger_other_entry_points.h"
#include "recovery/debugger_api.h"

#include "drivers/debugger-sim/debugger_sim_control.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

// Declared here so that a definition below that strays from the list's types
// does not compile.
DEBUGGER_ENTRY_POINTS(DEBUGGER_DECLARE_ENTRY_POINT)

namespace {

struct Port {
  std::string description;
  bool opens = false;
};

struct Simulation {
  std::mutex mutex;
  // Deques, so that adding keeps the texts handed out where they are.
  std::deque<Port> ports;
  std::deque<std::string> calls;
  bool countsScripted = false;
  std::uint32_t firstCount = 0;
  std::uint32_t secondCount = 0;
  std::uint32_t countsAsked = 0;
  std::int32_t openPort = 0;
};

// A deque allocates when it is made: a test library that finds no memory as it
// loads ends the test, which is all it could do.
// NOLINTNEXTLINE(cert-err58-cpp)
Simulation gSim;

std::string ArgumentText(std::integral auto value) {
  return std::to_string(value);
}
std::string ArgumentText(const char* text) {
  return text != nullptr ? '"' + std::string(text) + '"' : "null";
}
std::string ArgumentText(const void* address) {
  return address != nullptr ? "ptr" : "null";
}

template <class... Arguments>
void Record(const char* name, Arguments... arguments) {
  std::string list;  // no argument's text is empty
  ((list += list.empty() ? "" : ",", list += ArgumentText(arguments)), ...);
  std::string call = std::string(name) + '(' + list + ')';
  std::lock_guard lock(gSim.mutex);
  gSim.calls.push_back(std::move(call));
}

// The answer of an entry point that needs a real probe, by result type.
struct NotSupported {
  operator std::int32_t() const { return DEBUGGER_NOT_SUPPORTED; }
  operator std::uint32_t() const { return 0; }
  operator const char*() const { return ""; }
};

template <class... Arguments>
NotSupported OtherEntryPoint(const char* name, Arguments... arguments) {
  Record(name, arguments...);
  return {};
}

bool IsPort(std::int32_t portType, std::int32_t portNumber) {
  return portType == DEBUGGER_PORT_TYPE_USB && portNumber >= 1 &&
         static_cast<std::size_t>(portNumber) <= gSim.ports.size();
}

}  // namespace

// The six the program calls.

DEBUGGER_API int32_t reenumerate_all_port_types(void) {
  Record(__func__);
  std::lock_guard lock(gSim.mutex);
  gSim.countsAsked = 0;
  return 0;
}

DEBUGGER_API uint32_t get_enumerated_number_of_ports(int32_t portType) {
  Record(__func__, portType);
  std::lock_guard lock(gSim.mutex);
  if (portType != DEBUGGER_PORT_TYPE_USB) return 0;
  if (!gSim.countsScripted) return static_cast<std::uint32_t>(gSim.ports.size());
  return gSim.countsAsked++ == 0 ? gSim.firstCount : gSim.secondCount;
}

DEBUGGER_API const char* get_port_descriptor(int32_t portType, int32_t portNumber) {
  Record(__func__, portType, portNumber);
  std::lock_guard lock(gSim.mutex);
  if (!IsPort(portType, portNumber)) return "";
  return gSim.ports[static_cast<std::size_t>(portNumber) - 1].description.c_str();
}

DEBUGGER_API uint8_t open_port(int32_t portType, int32_t portNumber) {
  Record(__func__, portType, portNumber);
  std::lock_guard lock(gSim.mutex);
  if (!IsPort(portType, portNumber) ||
      !gSim.ports[static_cast<std::size_t>(portNumber) - 1].opens) {
    return 0;
  }
  gSim.openPort = portNumber;
  return 1;
}

DEBUGGER_API int32_t reset_hardware_interface(void) {
  Record(__func__);
  std::lock_guard lock(gSim.mutex);
  return gSim.openPort != 0 ? 0 : -1;
}

DEBUGGER_API int32_t close_port(void) {
  Record(__func__);
  std::lock_guard lock(gSim.mutex);
  if (gSim.openPort == 0) return -1;
  gSim.openPort = 0;
  return 0;
}

// The rest need a real probe.
DEBUGGER_DEFINE_OTHER_ENTRY_POINTS()

// The script.

extern "C" {

DEBUGGER_SIM_CONTROL_API void DebuggerSim_Reset(void) {
  std::lock_guard lock(gSim.mutex);
  gSim.ports.clear();
  gSim.calls.clear();
  gSim.countsScripted = false;
  gSim.firstCount = gSim.secondCount = gSim.countsAsked = 0;
  gSim.openPort = 0;
}

DEBUGGER_SIM_CONTROL_API void DebuggerSim_AddPort(const char* description, int32_t opens) {
  std::lock_guard lock(gSim.mutex);
  gSim.ports.push_back({description != nullptr ? description : "", opens != 0});
}

DEBUGGER_SIM_CONTROL_API void DebuggerSim_SetPortCounts(uint32_t first, uint32_t second) {
  std::lock_guard lock(gSim.mutex);
  gSim.countsScripted = true;
  gSim.firstCount = first;
  gSim.secondCount = second;
  gSim.countsAsked = 0;
}

DEBUGGER_SIM_CONTROL_API size_t DebuggerSim_CallCount(void) {
  std::lock_guard lock(gSim.mutex);
  return gSim.calls.size();
}

DEBUGGER_SIM_CONTROL_API const char* DebuggerSim_Call(size_t index) {
  std::lock_guard lock(gSim.mutex);
  return index < gSim.calls.size() ? gSim.calls[index].c_str() : "";
}

DEBUGGER_SIM_CONTROL_API void DebuggerSim_ClearCalls(void) {
  std::lock_guard lock(gSim.mutex);
  gSim.calls.clear();
}

DEBUGGER_SIM_CONTROL_API int32_t DebuggerSim_OpenPort(void) {
  std::lock_guard lock(gSim.mutex);
  return gSim.openPort;
}

}  // extern "C"
