#pragma once

// Single-packet transfers on the probe's two pipes: command frames out, with
// retries and one re-open of a lost device; replies in, as single attempts.

#include <array>
#include <cstdint>
#include <span>

#include "usb/kit_api.h"

namespace probe {

// The largest packet of any probe; a frame buffer holds one.
inline constexpr std::size_t kMaxPacketSize = 64;
using Frame = std::array<std::uint8_t, kMaxPacketSize>;
// A whole frame buffer, of which a write sends the current packet size.
using FrameView = std::span<const std::uint8_t, kMaxPacketSize>;

// The current probe's packet size, never more than a frame holds: what each
// frame write sends and each reply read takes at most.
std::int32_t PacketSize();

inline constexpr std::size_t kTransferBufferSize = 2052;
inline constexpr std::uint32_t kWriteTimeoutMs = 1000;
// The first pause between write attempts, and how much each further one grows.
inline constexpr std::int32_t kFirstRetryWaitUs = 100;
inline constexpr std::int32_t kRetryWaitStepUs = 10;

using TransferBuffer = std::array<std::uint8_t, kTransferBufferSize>;

// The one buffer that every frame write transfers from (window's thread only).
TransferBuffer& TheTransferBuffer();

// Copies the frame into the transfer buffer and writes one full packet of the
// profile's packet size on the OUT pipe, retrying for up to a second. True when
// the final status is 0.
bool WriteFrame(FrameView frame);
// The same within `timeoutMs` (at least 1): the transfer's own time-out and the
// deadline of its retries. The final status, and in `transferred` what its
// last attempt moved: one packet is all or nothing, so a time-out with 0 bytes
// means the probe did not take the frame.
KitStatus WriteFrameWithin(FrameView frame, std::uint32_t timeoutMs, std::uint32_t& transferred);

// A pipe that stalls again each time its halt was cleared, this many times in a
// row, is taken as broken: the channel's fault is raised and its halt is no
// longer cleared until the channel opens again.
inline constexpr std::int32_t kMostStallClears = 8;
// Clears the halt of a pipe whose transfer ended with a stall, while the pipe is
// not taken as broken. `direction` is KIT_DIRECTION_WRITE or _READ; the count of
// clears in a row is kept for each. True when the halt was cleared.
bool ClearStall(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction);
// A transfer on the pipe of that direction went through (or timed out, which a
// halted pipe never does): its clears in a row start again from 0.
void PipeMoved(std::uint32_t direction);
// True once a pipe kept stalling through kMostStallClears clears: the probe's
// channel is broken for this run. Any thread.
bool ChannelFault();
// Forgets the fault and the counts; the open of the channel starts afresh.
void ClearChannelFault();

// Reads one reply packet from the IN pipe into `buffer`: a single transfer of
// up to the profile's packet size (and never more than the buffer holds). True
// when it succeeded; `length` is then the bytes received, otherwise 0. The
// transfer's own status goes to `status` when asked for.
bool ReadReply(std::span<std::uint8_t> buffer, std::int32_t& length, std::int32_t timeoutMs,
               KitStatus* status = nullptr);

// The run's line. A probe that comes back during a run (taken again by the
// attach callback after a re-plug, or re-opened by a write) starts over at its
// firmware's power-on settings, so the frame that set the run's line goes to
// each new device before any other frame: the write path sends it first on a
// device it has not gone to, and the pump's tick sends it on its own when no
// data does. For the window's thread, like every frame write.
//
// Keeps the frame that set the run's line on `device`, as one packet of the
// current packet size; from now on every device other than that one gets it
// first.
void KeepLine(FrameView frame, KitDeviceHandle device);
// Forgets the run's line: frames go out as they are.
void ForgetLine();
// True when a line is kept and the link holds a device it has not gone to.
// Cheap: a load and a compare.
bool LineMissing();
// Writes the kept line frame to the link's device, within `timeoutMs` (at
// least 1), with the retries and re-open of every write. The final status.
KitStatus RestoreLine(std::uint32_t timeoutMs);

// The write path: repeats a failed transfer with growing busy waits until the
// time-out has passed since the first attempt; a device that went away is
// re-opened once by its tag; a halt (stall) is cleared before the next attempt.
// A time-out status is returned at once, and so is a stall on a broken pipe.
KitStatus TransferWithRetry(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                            std::uint32_t options, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t* transferred, const std::uint8_t* setupPacket,
                            std::uint32_t timeoutMs);

}  // namespace probe
