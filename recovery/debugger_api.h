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

/* X(name, result type, (parameters)): names, order and types in one place. */
#define DEBUGGER_ENTRY_POINTS(X)                                                           \
  X(set_bdm_shift_speed, int32_t, (int32_t speed))                                         \
  X(reenumerate_all_port_types, int32_t, (void))                                           \
  X(get_enumerated_number_of_ports, uint32_t, (int32_t portType))                          \
  X(get_port_descriptor, const char*, (int32_t portType, int32_t portNumber))              \
  X(get_port_descriptor_short, const char*, (int32_t portType, int32_t portNumber))        \
  X(open_port, uint8_t, (int32_t portType, int32_t portNumber))                            \
  X(close_port, int32_t, (void))                                                           \
  X(get_register_block, int32_t, (uint8_t * block, uint32_t size))                         \
  X(version, int32_t, (void))                                                              \
  X(force_background_mode, int32_t, (void))                                                \
  X(test_for_freeze, int32_t, (void))                                                      \
  X(go_to_background, int32_t, (void))                                                     \
  X(resume, int32_t, (void))                                                               \
  X(single_step, int32_t, (void))                                                          \
  X(read_data_long, uint32_t, (uint32_t address))                                          \
  X(read_data_word, uint32_t, (uint32_t address))                                          \
  X(read_data_byte, uint32_t, (uint32_t address))                                          \
  X(write_data_long, int32_t, (uint32_t address, uint32_t value))                          \
  X(write_data_word, int32_t, (uint32_t address, uint32_t value))                          \
  X(write_data_byte, int32_t, (uint32_t address, uint32_t value))                          \
  X(get_control, uint32_t, (void))                                                         \
  X(get_dll_version, uint32_t, (void))                                                     \
  X(put_control, int32_t, (uint32_t value))                                                \
  X(put_data_reg, int32_t, (uint32_t reg, uint32_t value))                                 \
  X(put_add_reg, int32_t, (uint32_t reg, uint32_t value))                                  \
  X(put_pc_value, int32_t, (uint32_t value))                                               \
  X(get_pc_value, uint32_t, (void))                                                        \
  X(put_ccr_value, int32_t, (uint32_t value))                                              \
  X(get_ccr_value, uint32_t, (void))                                                       \
  X(get_data_reg, uint32_t, (uint32_t reg))                                                \
  X(get_add_reg, uint32_t, (uint32_t reg))                                                 \
  X(data_from_cpu_value, uint32_t, (void))                                                 \
  X(load_bin_file, int32_t, (const char* path, uint32_t address))                          \
  X(load_srec_file, int32_t, (const char* path))                                           \
  X(buss_error_value, int32_t, (void))                                                     \
  X(set_io_delay_cnt_value, int32_t, (uint32_t count))                                     \
  X(check_io_delay_cnt_value, uint32_t, (void))                                            \
  X(check_critical_error, int32_t, (void))                                                 \
  X(write_debug_module, int32_t, (uint32_t reg, uint32_t value))                           \
  X(read_debug_module, uint32_t, (uint32_t reg))                                           \
  X(put_vbr_value, int32_t, (uint32_t value))                                              \
  X(get_vbr_value, uint32_t, (void))                                                       \
  X(put_data_byte_block, int32_t, (uint32_t address, const uint8_t* data, uint32_t count)) \
  X(open_debug_file, int32_t, (const char* path))                                          \
  X(close_debug_file, int32_t, (void))                                                     \
  X(reset_hardware_interface, int32_t, (void))                                             \
  X(get_data_block, int32_t, (uint32_t address, uint8_t * data, uint32_t count))           \
  X(put_data_block, int32_t, (uint32_t address, const uint8_t* data, uint32_t count))      \
  X(save_connection_information_to_ini, int32_t, (const char* path))                       \
  X(load_connection_information_from_ini, int32_t, (const char* path))                     \
  X(show_communication_dialog, int32_t, (void))                                            \
  X(init_interface, int32_t, (void))                                                       \
  X(close_interface, int32_t, (void))                                                      \
  X(get_target_state, int32_t, (void))                                                     \
  X(get_register, uint32_t, (uint32_t reg))                                                \
  X(set_register, int32_t, (uint32_t reg, uint32_t value))                                 \
  X(special_features, int32_t, (uint32_t feature, void* data))

#define DEBUGGER_ENTRY_POINT_COUNT 57

/* A debugger library defines DEBUGGER_API (its export attribute) and declares
 * the entry points with DEBUGGER_ENTRY_POINTS(DEBUGGER_DECLARE_ENTRY_POINT). */
#ifndef DEBUGGER_API
#define DEBUGGER_API
#endif
#define DEBUGGER_DECLARE_ENTRY_POINT(name, result, parameters) DEBUGGER_API result name parameters;

#ifdef __cplusplus
}
#endif

#endif /* LANTERNWAY_RECOVERY_DEBUGGER_API_H */
