/*
 * The control side of the simulated driver library: C entry points, besides
 * the kit's 27, through which a test or the demo adds probes, plugs and
 * unplugs them, switches failures on, plays the target's side of the serial
 * channel and reads what the program did. Resolve them by name from the
 * loaded library (tests/support/kit_sim.h does). Every function may be called
 * from any thread, also from inside the kit's attach and detach callbacks.
 *
 * Results: KITSIM_OK (0) or one of the negative KITSIM_* codes below.
 */
#ifndef LANTERNWAY_KIT_SIM_CONTROL_H
#define LANTERNWAY_KIT_SIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KITSIM_API
#define KITSIM_API
#endif

/* ---- Results. ---- */
#define KITSIM_OK 0
#define KITSIM_UNKNOWN_PROBE (-1) /* never added, or removed */
#define KITSIM_BAD_ARGUMENT (-2)
#define KITSIM_TIMED_OUT (-3) /* a KitSim_Wait... call gave up */

/* ---- Probe designs. ----
 *   design                vendor  product  interface  packet  OUT   IN
 *   KITSIM_DESIGN_MAKER   0x1357  0x0504   1 (alt 0)  64      0x01  0x83
 *   KITSIM_DESIGN_OPEN_A  0x15A2  0x0042   1 (alt 0)  32      0x03  0x84
 *   KITSIM_DESIGN_OPEN_B  0x15A2  0x0058   1 (alt 0)  32      0x03  0x84 */
#define KITSIM_DESIGN_MAKER 1u
#define KITSIM_DESIGN_OPEN_A 2u
#define KITSIM_DESIGN_OPEN_B 3u

typedef struct KitSimDesign {
  uint16_t vendorId;
  uint16_t productId;
  uint32_t interfaceNumber;
  uint32_t alternateSetting;
  uint32_t packetSize;
  uint32_t outPipe;
  uint32_t inPipe;
} KitSimDesign;

/* ---- Status switches (KitSim_SetStatus). A status of 0 lets the call succeed. ---- */
/* The first WDU_SetInterface(the probe's interface, 0) through a device handle: */
#define KITSIM_SWITCH_CAPTURE 1u
/* every later WDU_SetInterface through it, whatever its values: */
#define KITSIM_SWITCH_FINAL_INTERFACE 2u
#define KITSIM_SWITCH_RESET_OUT 3u /* WDU_ResetPipe on the OUT pipe */
#define KITSIM_SWITCH_RESET_IN 4u  /* WDU_ResetPipe on the IN pipe */
/* Opening the device: a probe whose open fails is present but never offered,
 * and KitUnopenedDevices counts it with that status (a device without
 * permission, KIT_ACCESS_DENIED; one without the driver the kit needs,
 * KIT_NOT_SUPPORTED). Drivers opened once the status is 0 again are offered
 * it. */
#define KITSIM_SWITCH_OPEN 5u

/* ---- Attach delivery (KitSim_SetAttachMode). ---- */
#define KITSIM_ATTACH_ASYNC 0u /* WDU_Init returns at once (the default) */
#define KITSIM_ATTACH_INIT_WAITS                     \
  1u /* WDU_Init returns after the callbacks for the \
        probes present at init have returned */

/* KitSim_SetOfferedInterface: offer the design's own interface number again. */
#define KITSIM_DESIGN_INTERFACE 0xFFFFFFFFu
/* KitSim_FailTransfers: a fault for transfers on either pipe. */
#define KITSIM_ANY_PIPE 0xFFFFFFFFu

/* ---- The call log. ----
 * While recording is on (KitSim_SetRecording; off at load), every
 * SetInterface, ResetPipe, HaltTransfer and write-direction Transfer that
 * reached a probe through a live device handle, in order, with what it
 * answered. Reads are not logged. */
#define KITSIM_CALL_SET_INTERFACE 1u /* arg0 interface, arg1 alternate setting */
#define KITSIM_CALL_RESET_PIPE 2u    /* arg0 pipe */
#define KITSIM_CALL_HALT 3u          /* arg0 pipe */
#define KITSIM_CALL_WRITE 4u         /* arg0 pipe, arg1 length, data the bytes */

#define KITSIM_MAX_FRAME 512u /* bytes of a write kept in the log */

typedef struct KitSimCall {
  uint32_t kind;
  uint32_t device; /* the device handle it came through */
  uint32_t arg0;
  uint32_t arg1;
  uint32_t status;
  uint8_t data[KITSIM_MAX_FRAME]; /* a write's first min(arg1, KITSIM_MAX_FRAME) bytes */
} KitSimCall;

/* The last line settings the program sent (command 5) since the records were
 * cleared; recorded whether the call log is on or not. */
typedef struct KitSimLine {
  int32_t set; /* 0 until the first set-line frame */
  uint16_t divisor;
  uint8_t flags;
} KitSimLine;

/* ---- Probes. ---- */
KITSIM_API int32_t KitSim_DescribeDesign(uint32_t design, KitSimDesign* description);
/* A new unplugged probe; its id (never 0), or 0 for an unknown design. */
KITSIM_API uint32_t KitSim_AddProbe(uint32_t design);
/* Unplugs the probe if needed and forgets it. */
KITSIM_API int32_t KitSim_RemoveProbe(uint32_t probe);
/* Plugging a plugged probe, or unplugging an unplugged one, does nothing. */
KITSIM_API int32_t KitSim_Plug(uint32_t probe);
KITSIM_API int32_t KitSim_Unplug(uint32_t probe);
/* The interface number the attach callback is told (from the next offer on). */
KITSIM_API int32_t KitSim_SetOfferedInterface(uint32_t probe, uint32_t interfaceNumber);

/* ---- Failures. ---- */
KITSIM_API int32_t KitSim_SetStatus(uint32_t probe, uint32_t which, uint32_t status);
/* The next `count` transfers on `pipe` (or KITSIM_ANY_PIPE) end with `status`
 * and move nothing; KIT_TIMEOUT first waits the transfer's time-out. Faults
 * queue up behind each other. */
KITSIM_API int32_t KitSim_FailTransfers(uint32_t probe, uint32_t pipe, uint32_t count,
                                        uint32_t status);

/* Halts (KitSim_SetHalt): the endpoint answers every transfer on it with
 * KIT_STALL, moving nothing, ... */
#define KITSIM_HALT_NONE 0u          /* (no halt: the endpoint works again) */
#define KITSIM_HALT_UNTIL_CLEARED 1u /* ... until a WDU_ResetPipe on it succeeds */
#define KITSIM_HALT_ALWAYS 2u /* ... whatever clears it: WDU_ResetPipe succeeds, to no avail */
KITSIM_API int32_t KitSim_SetHalt(uint32_t probe, uint32_t pipe, uint32_t mode);

/* ---- The target's side. ---- */
/* The first byte of every reply packet; 0xA3 at first. */
KITSIM_API int32_t KitSim_SetStatusByte(uint32_t probe, uint8_t statusByte);
/* replies 0: status queries go unanswered (the read waits out its time-out). */
KITSIM_API int32_t KitSim_SetStatusReply(uint32_t probe, int32_t replies);
/* Bytes the target sends; they come back on the IN pipe in reply packets. */
KITSIM_API int32_t KitSim_FeedTarget(uint32_t probe, const uint8_t* bytes, uint32_t count);
/* Queues a packet delivered on the IN pipe exactly as given, ahead of the
 * target's bytes (behind earlier queued replies). */
KITSIM_API int32_t KitSim_QueueReply(uint32_t probe, const uint8_t* bytes, uint32_t count);
/* Takes up to `capacity` bytes of what data frames sent to the target's UART. */
KITSIM_API int32_t KitSim_ReadTargetOutput(uint32_t probe, uint8_t* buffer, uint32_t capacity,
                                           uint32_t* count);
KITSIM_API int32_t KitSim_GetLine(uint32_t probe, KitSimLine* line);
/* The pace of the target's UART, both ways. By default it follows the line
 * settings the program sends: the rate a set-line frame gives on the design's
 * reference clock (115200 baud, 8N1, on the maker's 30 MHz clock: 11718 bytes
 * a second), and no pacing before the first. KitSim_SetPacing overrides that
 * with a fixed `bytesPerSecond` (0: bytes pass at once) until it is given
 * KITSIM_PACING_FOLLOWS_LINE. Paced, each byte passes one byte time after the
 * one before it, or one byte time after it arrived when the line was idle:
 * bytes fed to the target come back on the IN pipe only once they passed, and
 * bytes of data frames wait to be read as target output until they passed.
 * Paced or not, the probe sends the target's bytes as a full-speed probe does:
 * in the USB frame (1 ms) after the first of them reached it, all it holds
 * then, packet after packet, and a full packet at once; a pending read is
 * answered then.
 * The probe holds at most 1024 bytes of data frames for its UART: while a
 * packet's payload would not fit, writes on the OUT pipe wait for the line to
 * make room (or their time-out). A new rate applies from the call on; rate 0
 * lets every waiting byte pass at once. */
#define KITSIM_PACING_FOLLOWS_LINE 0xFFFFFFFFu
KITSIM_API int32_t KitSim_SetPacing(uint32_t probe, uint32_t bytesPerSecond);

/* ---- Records. ---- */
/* on 1: the call log takes every call from now on; 0 (the default): it
 * takes none, and keeps what it holds until KitSim_ClearRecords. Each logged
 * write keeps its bytes, so a log left on grows with every frame. */
KITSIM_API int32_t KitSim_SetRecording(int32_t on);
KITSIM_API int32_t KitSim_CallCount(uint32_t probe, uint32_t* count);
KITSIM_API int32_t KitSim_GetCall(uint32_t probe, uint32_t index, KitSimCall* call);
/* Clears the call log and the recorded line settings (the UART keeps its pace). */
KITSIM_API int32_t KitSim_ClearRecords(uint32_t probe);

/* ---- Waiting without sleeping; KITSIM_TIMED_OUT when timeoutMs passed first. ---- */
/* Until a transfer is pending on that pipe of the probe; on the IN pipe, one
 * that waits while the probe holds nothing for it (no reply, no target bytes
 * waiting for their USB frame), so that all the probe had is delivered. */
KITSIM_API int32_t KitSim_WaitPending(uint32_t probe, uint32_t pipe, uint32_t timeoutMs);
/* Until the call log holds at least `count` entries. */
KITSIM_API int32_t KitSim_WaitCalls(uint32_t probe, uint32_t count, uint32_t timeoutMs);
/* Until at least `count` bytes of target output wait to be read. */
KITSIM_API int32_t KitSim_WaitTargetOutput(uint32_t probe, uint32_t count, uint32_t timeoutMs);

/* ---- The whole simulation. ---- */
KITSIM_API int32_t KitSim_SetAttachMode(uint32_t mode);
/* How many drivers are open: WDU_Init calls not yet ended by WDU_Uninit.
 * The simulation's threads (each driver's callback thread, the demo's target
 * player) run only while a driver is open; the last WDU_Uninit joins them. An
 * open driver keeps the library loaded: a library released with a driver
 * open stays loaded until that driver is closed. */
KITSIM_API int32_t KitSim_OpenDriverCount(uint32_t* count);
/* Unplugs and removes every probe and restores the asynchronous attach mode.
 * Drivers stay open: their detach callbacks follow as for any unplug. The
 * recording switch stays as it is. */
KITSIM_API void KitSim_Reset(void);

#ifdef __cplusplus
}
#endif

#endif /* LANTERNWAY_KIT_SIM_CONTROL_H */
