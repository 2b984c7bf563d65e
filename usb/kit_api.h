/*
 * The USB driver kit's C interface, as this program uses it: the 27 entry
 * points that a driver library exports, its statuses and its tables.
 *
 * A driver library exports every name of KIT_ENTRY_POINTS with C linkage. The
 * program binds them at run time (usb/driver_library.h) and calls only nine:
 * Stat2Str, WDU_Init, WDU_Uninit, WDU_SetInterface, WDU_ResetPipe,
 * WDU_Transfer, WDU_HaltTransfer, ThreadStart and ThreadWait.
 */
#ifndef LANTERNWAY_USB_KIT_API_H
#define LANTERNWAY_USB_KIT_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses: 0 is success, everything else a failure. ---- */
typedef uint32_t KitStatus;

#define KIT_SUCCESS ((KitStatus)0)
#define KIT_INVALID_PARAMETER ((KitStatus)0x20000001u)
#define KIT_NOT_SUPPORTED ((KitStatus)0x20000002u)
#define KIT_FAILED ((KitStatus)0x20000003u) /* any other I/O failure */
#define KIT_INSUFFICIENT_RESOURCES ((KitStatus)0x20000004u)
#define KIT_BUSY ((KitStatus)0x20000005u)            /* e.g. interface claimed elsewhere */
#define KIT_STALL ((KitStatus)0x20000006u)           /* the endpoint answered with a halt */
#define KIT_ACCESS_DENIED ((KitStatus)0x20000007u)   /* no permission to open the device */
#define KIT_OVERFLOW ((KitStatus)0x20000008u)        /* the device sent more than asked */
#define KIT_CANCELLED ((KitStatus)0x20000009u)       /* ended by WDU_HaltTransfer */
#define KIT_NOT_INITIALIZED ((KitStatus)0x2000000Au) /* stale or unknown driver handle */
#define KIT_DEVICE_GONE ((KitStatus)0x2000000Fu)     /* the device went away, or a stale handle */
#define KIT_TIMEOUT ((KitStatus)0x20000015u)         /* the transfer's time-out passed */

/* ---- Handles. ----
 * Device and driver handles are opaque 32-bit values, never 0 while valid. A
 * handle that went away (unplug, WDU_Uninit) is answered with
 * KIT_DEVICE_GONE or KIT_NOT_INITIALIZED, never by touching freed memory. */
typedef uint32_t KitDriverHandle;
typedef uint32_t KitDeviceHandle;
typedef void* KitThreadHandle;
typedef void* KitEventHandle;
typedef void* KitOsEvent;

/* ---- Transfers. ---- */
#define KIT_DIRECTION_WRITE 0u /* host to device */
#define KIT_DIRECTION_READ 1u  /* device to host */
#define KIT_SETUP_PACKET_SIZE 8

/* ---- Tables handed to WDU_Init. ---- */

/* One device to watch for: 10 bytes. */
typedef struct KitMatchEntry {
  uint16_t vendorId;
  uint16_t productId;
  uint8_t reserved[6]; /* all 0 */
} KitMatchEntry;

/* What the attach callback learns of an offered interface. */
typedef struct KitDeviceInfo {
  uint16_t vendorId;
  uint16_t productId;
  /* the offered interface and the alternate setting it is at */
  uint32_t interfaceNumber;
  uint32_t alternateSetting;
  uint32_t interfaceCount; /* of the device's active configuration */
} KitDeviceInfo;

/* Called on the kit's own thread for each interface of every matching device,
 * present at init or plugged in later: a device's interfaces one after the
 * other in interface-number order, each under a device handle of its own that
 * speaks for that interface and its endpoints only. A non-zero result takes
 * the interface; the handle of one not taken is stale once the callback
 * returns. */
typedef int32_t (*KitAttachCallback)(KitDeviceHandle device, const KitDeviceInfo* info,
                                     void* userData);
/* Called on the kit's own thread once for each taken handle of a device that
 * went away. */
typedef void (*KitDetachCallback)(KitDeviceHandle device, void* userData);
/* Power changes; this program installs none. */
typedef int32_t (*KitPowerCallback)(KitDeviceHandle device, uint32_t state, void* userData);

typedef struct KitEventTable {
  KitAttachCallback attach;
  KitDetachCallback detach;
  KitPowerCallback power; /* 0: none */
  void* userData;
} KitEventTable;

#define KIT_INIT_OPTIONS_DEFAULT 1u

typedef void (*KitThreadFunction)(void* context);
typedef void (*KitEventCallback)(KitEventHandle event, void* userData);

/* ---- What a driver library promises. ----
 * WDU_Init: 0 and a driver handle; from then on the attach callback runs on the
 *   library's own thread for every device matching an entry of the table,
 *   present now or plugged in later, until WDU_Uninit. When it returns, the
 *   interfaces of the matching devices present at init have been offered and
 *   their callbacks have returned, so a caller may look for its device at
 *   once. Not included: a device that could not be opened at the first
 *   attempt (it is offered once it can be), and the offers of a callback that
 *   keeps WDU_Init waiting past a bound of some seconds. The callbacks may
 *   make the device calls below meanwhile. An interface that is not taken is
 *   offered again only after its device has been unplugged and plugged in.
 * WDU_Uninit: the thread has ended and every device handle of that driver
 *   handle is stale when it returns. Never called from a callback.
 * WDU_SetInterface: claims the interface and selects the alternate setting.
 * WDU_ResetPipe: clears a halt on the pipe (an endpoint address; 0x80 marks IN).
 * WDU_Transfer: one transfer of up to `length` bytes, waiting at most
 *   `timeoutMs` (0: no limit); KIT_TIMEOUT when it passed, KIT_DEVICE_GONE when
 *   the device went away meanwhile or the handle is stale. `transferred` holds
 *   the bytes moved, also on failure. Any thread; one transfer per pipe at once.
 * WDU_HaltTransfer: ends the transfer pending on that pipe at once (it returns
 *   KIT_CANCELLED). When none is pending, the next transfer started on that
 *   pipe of that device handle ends at once with KIT_CANCELLED instead, so a
 *   halt that races with the start of a transfer is never lost.
 * ThreadStart: runs function(context) on a new thread; ThreadWait joins it and
 *   releases the handle.
 * Stat2Str: a static NUL-terminated text for any status, known or not.
 * The other 18 entry points answer KIT_NOT_SUPPORTED (or do nothing). */

/* ---- The 27 entry points, in the order the program binds them. ----
 * X(name, result type, (parameters)). The list is the one place where names,
 * order and types are given. */
#define KIT_ENTRY_POINTS(X)                                                                        \
  X(Stat2Str, const char*, (KitStatus status))                                                     \
  X(EventRegister, KitStatus,                                                                      \
    (KitEventHandle * event, KitDriverHandle driver, KitEventCallback callback, void* userData))   \
  X(EventUnregister, KitStatus, (KitEventHandle event))                                            \
  X(EventAlloc, KitStatus, (KitEventHandle * event))                                               \
  X(EventFree, void, (KitEventHandle event))                                                       \
  X(EventDup, KitStatus, (KitEventHandle source, KitEventHandle * copy))                           \
  X(WDU_Init, KitStatus,                                                                           \
    (KitDriverHandle * driver, const KitMatchEntry* matchTable, uint32_t matchCount,               \
     const KitEventTable* events, uint32_t options))                                               \
  X(WDU_Uninit, void, (KitDriverHandle driver))                                                    \
  X(WDU_GetDeviceInfo, KitStatus, (KitDeviceHandle device, KitDeviceInfo * info))                  \
  X(WDU_SetInterface, KitStatus,                                                                   \
    (KitDeviceHandle device, uint32_t interfaceNumber, uint32_t alternateSetting))                 \
  X(WDU_ResetPipe, KitStatus, (KitDeviceHandle device, uint32_t pipe))                             \
  X(WDU_ResetDevice, KitStatus, (KitDeviceHandle device, uint32_t options))                        \
  X(WDU_Wakeup, KitStatus, (KitDeviceHandle device, uint32_t options))                             \
  X(WDU_Transfer, KitStatus,                                                                       \
    (KitDeviceHandle device, uint32_t pipe, uint32_t direction, uint32_t options, void* buffer,    \
     uint32_t length, uint32_t* transferred, const uint8_t* setupPacket, uint32_t timeoutMs))      \
  X(WDU_HaltTransfer, KitStatus, (KitDeviceHandle device, uint32_t pipe))                          \
  X(WDU_TransferDefaultPipe, KitStatus,                                                            \
    (KitDeviceHandle device, uint32_t direction, uint32_t options, void* buffer, uint32_t length,  \
     uint32_t* transferred, const uint8_t* setupPacket, uint32_t timeoutMs))                       \
  X(WDU_TransferBulk, KitStatus,                                                                   \
    (KitDeviceHandle device, uint32_t pipe, uint32_t direction, uint32_t options, void* buffer,    \
     uint32_t length, uint32_t* transferred, uint32_t timeoutMs))                                  \
  X(WDU_TransferIsoch, KitStatus,                                                                  \
    (KitDeviceHandle device, uint32_t pipe, uint32_t direction, uint32_t options, void* buffer,    \
     uint32_t length, uint32_t* transferred, uint32_t timeoutMs))                                  \
  X(WDU_TransferInterrupt, KitStatus,                                                              \
    (KitDeviceHandle device, uint32_t pipe, uint32_t direction, uint32_t options, void* buffer,    \
     uint32_t length, uint32_t* transferred, uint32_t timeoutMs))                                  \
  X(ThreadStart, KitStatus, (KitThreadHandle * thread, KitThreadFunction function, void* context)) \
  X(ThreadWait, void, (KitThreadHandle thread))                                                    \
  X(ThreadStop, void, (KitThreadHandle thread))                                                    \
  X(OsEventCreate, KitStatus, (KitOsEvent * event))                                                \
  X(OsEventClose, void, (KitOsEvent event))                                                        \
  X(OsEventWait, KitStatus, (KitOsEvent event, uint32_t timeoutSeconds))                           \
  X(OsEventSignal, KitStatus, (KitOsEvent event))                                                  \
  X(FreeDllPtr, void, (void* pointer))

#define KIT_ENTRY_POINT_COUNT 27

/* ---- Two names more, of this program's own driver libraries. ----
 * KitUnopenedDevices: how many devices that match the driver handle's table are
 * present but could not be opened, so were never offered; and in *reason (when
 * not null) why the first of them could not: KIT_ACCESS_DENIED (the user may
 * not open it, or another program holds it), KIT_NOT_SUPPORTED (the library
 * cannot reach it through the driver the system bound to it), or another
 * status. 0 and *reason KIT_SUCCESS for an unknown handle. A device counts
 * from its first failed open until it is opened or goes away. Optional: the
 * program binds it on its own and does without it. */
#define KIT_UNOPENED_DEVICES_NAME "KitUnopenedDevices"
typedef uint32_t (*KitUnopenedDevicesEntry)(KitDriverHandle driver, KitStatus* reason);

/* KitDeviceSerial: the serial number the device behind an offered handle
 * reports (its serial-number string, as ASCII), NUL-terminated and cut to
 * size - 1 characters; KIT_NOT_SUPPORTED when the device reports none,
 * KIT_DEVICE_GONE for a stale handle. Only reads the device's descriptors:
 * it claims no interface and touches no pipe but the default one, so it may
 * be asked of a device that another program is using. Optional, as
 * KitUnopenedDevices is. */
#define KIT_DEVICE_SERIAL_NAME "KitDeviceSerial"
typedef KitStatus (*KitDeviceSerialEntry)(KitDeviceHandle device, char* text, uint32_t size);

/* A driver library defines KIT_API (its export attribute) and declares the
 * entry points with KIT_ENTRY_POINTS(KIT_DECLARE_ENTRY_POINT). */
#ifndef KIT_API
#define KIT_API
#endif
#define KIT_DECLARE_ENTRY_POINT(name, result, parameters) KIT_API result name parameters;
#define KIT_DECLARE_UNOPENED_DEVICES() \
  KIT_API uint32_t KitUnopenedDevices(KitDriverHandle driver, KitStatus* reason);
#define KIT_DECLARE_DEVICE_SERIAL() \
  KIT_API KitStatus KitDeviceSerial(KitDeviceHandle device, char* text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* LANTERNWAY_USB_KIT_API_H */
