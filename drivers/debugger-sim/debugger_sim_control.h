/*
 * The script and the call record of the simulated debugger library. Tests
 * resolve these by name from the copy they loaded, next to the 57 entry points.
 *
 * Ports are of type 3 only and numbered from 1 in the order they were added.
 * get_enumerated_number_of_ports(3) answers the number of ports added, unless
 * DebuggerSim_SetPortCounts scripted its answers. open_port answers 1 for a
 * port added as one that opens and 0 otherwise; reset_hardware_interface and
 * close_port answer 0 while a port is open and -1 when none is. Every call of
 * an entry point is recorded as its name and arguments, e.g.
 * "get_port_descriptor(3,2)" or "load_bin_file(\"image.bin\",16)"; a pointer
 * argument shows as ptr or null. The DebuggerSim_ functions are not recorded.
 *
 * All of these may be called from any thread.
 */
#ifndef LANTERNWAY_DRIVERS_DEBUGGER_SIM_CONTROL_H
#define LANTERNWAY_DRIVERS_DEBUGGER_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DEBUGGER_SIM_CONTROL_API
#define DEBUGGER_SIM_CONTROL_API
#endif

/* Forgets the ports, the scripted counts, the open port and the call record.
 * Descriptions handed out before are no longer valid. */
DEBUGGER_SIM_CONTROL_API void DebuggerSim_Reset(void);

/* Adds a port after those added before; open_port on it succeeds when `opens`
 * is non-zero. The description is copied and stays at the same address until
 * the next reset. */
DEBUGGER_SIM_CONTROL_API void DebuggerSim_AddPort(const char* description, int32_t opens);

/* get_enumerated_number_of_ports(3) answers `first` to its first call after
 * this or after a re-enumeration, and `second` to every call after that. */
DEBUGGER_SIM_CONTROL_API void DebuggerSim_SetPortCounts(uint32_t first, uint32_t second);

/* The number of calls recorded, and the one at `index` (0 is the oldest); an
 * empty text past the end. A text stays valid until the record is cleared. */
DEBUGGER_SIM_CONTROL_API size_t DebuggerSim_CallCount(void);
DEBUGGER_SIM_CONTROL_API const char* DebuggerSim_Call(size_t index);
DEBUGGER_SIM_CONTROL_API void DebuggerSim_ClearCalls(void);

/* The number of the port open now; 0 when none is. */
DEBUGGER_SIM_CONTROL_API int32_t DebuggerSim_OpenPort(void);

#ifdef __cplusplus
}
#endif

#endif /* LANTERNWAY_DRIVERS_DEBUGGER_SIM_CONTROL_H */
