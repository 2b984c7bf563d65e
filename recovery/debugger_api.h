/*
 * The debugger-interface library's C interface: the 57 entry points a
 * debugger library exports, in the order the program binds them.
 *
 * The program calls six of them, always with port type 3:
 *   reenumerate_all_port_types()            the port lists now reflect the probes connected
 *   get_enumerated_number_of_ports(type)    the number of ports of that type, 0 when none
 *   get_port_descriptor(type, port)         a NUL-terminated description, owned by the
 *                                           library (ports are numbered from 1); never null
 *   open_port(type, port)                   non-zero when the port is now open
 *   reset_hardware_interface()              resets the open port's probe
 *   close_port()                            closes the port opened last
 * The other 51 are bound and never called; a library answers them with
 * DEBUGGER_NOT_SUPPORTED, 0, an empty text or nothing, by result type.
 */
#ifndef LANTERNWAY_RECOVERY_DEBUGGER_API_H
#define LANTERNWAY_RECOVERY_DEBUGGER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEBUGGER_PORT_TYPE_USB 3
#define DEBUGGER_NOT_SUPPORTED (-1)

/* X(name, result type, (parameters), (arguments), use): names, order, types and
 * the parameters' names in one place; use is `called` for the six the program
 * calls and `other` for the rest. */
#define DEBUGGER_ENTRY_POINTS(X)                                                                \
  X(set_bdm_shift_speed, int32_t, (int32_t speed), (speed), other)                              \
  X(reenumerate_all_port_types, int32_t, (void), (), called)                                    \
  X(get_enumerated_number_of_ports, uint32_t, (int32_t portType), (portType), called)           \
  X(get_port_descriptor, const char*, (int32_t portType, int32_t portNumber),                   \
    (portType, portNumber), called)                                                             \
  X(get_port_descriptor_short, const char*, (int32_t portType, int32_t portNumber),             \
    (portType, portNumber), other)                                                              \
  X(open_port, uint8_t, (int32_t portType, int32_t portNumber), (portType, portNumber), called) \
  X(close_port, int32_t, (void), (), called)                                                    \
  X(get_register_block, int32_t, (uint8_t * block, uint32_t size), (block, size), other)        \
  X(version, int32_t, (void), (), other)                                                        \
  X(force_background_mode, int32_t, (void), (), other)                                          \
  X(test_for_freeze, int32_t, (void), (), other)                                                \
  X(go_to_background, int32_t, (void), (), other)                                               \
  X(resume, int32_t, (void), (), other)                                                         \
  X(single_step, int32_t, (void), (), other)                                                    \
  X(read_data_long, uint32_t, (uint32_t address), (address), other)                             \
  X(read_data_word, uint32_t, (uint32_t address), (address), other)                             \
  X(read_data_byte, uint32_t, (uint32_t address), (address), other)                             \
  X(write_data_long, int32_t, (uint32_t address, uint32_t value), (address, value), other)      \
  X(write_data_word, int32_t, (uint32_t address, uint32_t value), (address, value), other)      \
  X(write_data_byte, int32_t, (uint32_t address, uint32_t value), (address, value), other)      \
  X(get_control, uint32_t, (void), (), other)                                                   \
  X(get_dll_version, uint32_t, (void), (), other)                                               \
  X(put_control, int32_t, (uint32_t value), (value), other)                                     \
  X(put_data_reg, int32_t, (uint32_t reg, uint32_t value), (reg, value), other)                 \
  X(put_add_reg, int32_t, (uint32_t reg, uint32_t value), (reg, value), other)                  \
  X(put_pc_value, int32_t, (uint32_t value), (value), other)                                    \
  X(get_pc_value, uint32_t, (void), (), other)                                                  \
  X(put_ccr_value, int32_t, (uint32_t value), (value), other)                                   \
  X(get_ccr_value, uint32_t, (void), (), other)                                                 \
  X(get_data_reg, uint32_t, (uint32_t reg), (reg), other)                                       \
  X(get_add_reg, uint32_t, (uint32_t reg), (reg), other)                                        \
  X(data_from_cpu_value, uint32_t, (void), (), other)                                           \
  X(load_bin_file, int32_t, (const char* path, uint32_t address), (path, address), other)       \
  X(load_srec_file, int32_t, (const char* path), (path), other)                                 \
  X(buss_error_value, int32_t, (void), (), other)                                               \
  X(set_io_delay_cnt_value, int32_t, (uint32_t count), (count), other)                          \
  X(check_io_delay_cnt_value, uint32_t, (void), (), other)                                      \
  X(check_critical_error, int32_t, (void), (), other)                                           \
  X(write_debug_module, int32_t, (uint32_t reg, uint32_t value), (reg, value), other)           \
  X(read_debug_module, uint32_t, (uint32_t reg), (reg), other)                                  \
  X(put_vbr_value, int32_t, (uint32_t value), (value), other)                                   \
  X(get_vbr_value, uint32_t, (void), (), other)                                                 \
  X(put_data_byte_block, int32_t, (uint32_t address, const uint8_t* data, uint32_t count),      \
    (address, data, count), other)                                                              \
  X(open_debug_file, int32_t, (const char* path), (path), other)                                \
  X(close_debug_file, int32_t, (void), (), other)                                               \
  X(reset_hardware_interface, int32_t, (void), (), called)                                      \
  X(get_data_block, int32_t, (uint32_t address, uint8_t * data, uint32_t count),                \
    (address, data, count), other)                                                              \
  X(put_data_block, int32_t, (uint32_t address, const uint8_t* data, uint32_t count),           \
    (address, data, count), other)                                                              \
  X(save_connection_information_to_ini, int32_t, (const char* path), (path), other)             \
  X(load_connection_information_from_ini, int32_t, (const char* path), (path), other)           \
  X(show_communication_dialog, int32_t, (void), (), other)                                      \
  X(init_interface, int32_t, (void), (), other)                                                 \
  X(close_interface, int32_t, (void), (), other)                                                \
  X(get_target_state, int32_t, (void), (), other)                                               \
  X(get_register, uint32_t, (uint32_t reg), (reg), other)                                       \
  X(set_register, int32_t, (uint32_t reg, uint32_t value), (reg, value), other)                 \
  X(special_features, int32_t, (uint32_t feature, void* data), (feature, data), other)

#define DEBUGGER_ENTRY_POINT_COUNT 57

/* A debugger library defines DEBUGGER_API (its export attribute) and declares
 * the entry points with DEBUGGER_ENTRY_POINTS(DEBUGGER_DECLARE_ENTRY_POINT). */
#ifndef DEBUGGER_API
#define DEBUGGER_API
#endif
#define DEBUGGER_DECLARE_ENTRY_POINT(name, result, parameters, ...) \
  DEBUGGER_API result name parameters;

#ifdef __cplusplus
}
#endif

#endif /* LANTERNWAY_RECOVERY_DEBUGGER_API_H */
