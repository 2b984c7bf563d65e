#include "probe/pipe_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/clock.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "usb/driver_library.h"
#include "usb/probe_link.h"
#include "usb/probe_profile.h"

namespace probe {
namespace {

constinit TransferBuffer gTransferBuffer{};
constinit TransferBuffer gSavedBuffer{};
constexpr std::uint8_t kZeroSetup[KIT_SETUP_PACKET_SIZE] = {};

// Stalls in a row on each direction's pipe (written by the thread that uses
// that pipe), and whether one of them is taken as broken (read by any).
constinit std::atomic<std::int32_t> gStallClears[2] = {0, 0};
constinit std::atomic<bool> gChannelFault{false};

// Every frame write and reply read is one packet, which a frame buffer holds.
static_assert(std::ranges::all_of(usb::kProbeCandidates,
                                  [](const usb::ProbeCandidate& candidate) {
                                    return candidate.packetSize > 0 &&
                                           static_cast<std::size_t>(candidate.packetSize) <=
                                               kMaxPacketSize;
                                  }),
              "a probe's packet must fit a frame");

// The run's line (window's thread only): the frame that set it, and the
// device it last went to.
struct KeptLine {
  bool kept = false;
  Frame frame{};
  std::uint32_t length = 0;
  KitDeviceHandle setOn = 0;
};
constinit KeptLine gLine{};

std::size_t DirectionIndex(std::uint32_t direction) {
  return direction == KIT_DIRECTION_WRITE ? 0 : 1;
}

bool Finished(KitStatus status) {
  return status == KIT_SUCCESS || status == KIT_TIMEOUT;
}

bool MayReopen(KitStatus status) {
  const usb::ProbeLink& link = usb::TheProbeLink();
  return status == KIT_DEVICE_GONE && link.reopenEnabled.load() && link.attached.load() &&
         !support::TrimBlanks(link.openedTag).empty();
}

// Sends the run's line to a device it has not gone to, ahead of another frame;
// success when there is nothing to send.
KitStatus LineFirst(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t options,
                    const std::uint8_t* setupPacket, std::uint32_t timeoutMs) {
  if (!gLine.kept || device == 0 || device == gLine.setOn) {
    return KIT_SUCCESS;
  }
  std::uint32_t moved = 0;
  const KitStatus status =
      usb::WDU_Transfer(device, pipe, KIT_DIRECTION_WRITE, options, gLine.frame.data(),
                        gLine.length, &moved, setupPacket, timeoutMs);
  if (status == KIT_SUCCESS) {
    gLine.setOn = device;
  }
  return status;
}

}  // namespace

std::int32_t PacketSize() {
  return std::clamp<std::int32_t>(usb::CurrentProfile().packetSize.load(), 0,
                                  static_cast<std::int32_t>(kMaxPacketSize));
}

void KeepLine(FrameView frame, KitDeviceHandle device) {
  gLine.length = static_cast<std::uint32_t>(PacketSize());
  std::copy(frame.begin(), frame.end(), gLine.frame.begin());
  gLine.setOn = device;
  gLine.kept = true;
}

void ForgetLine() {
  gLine.kept = false;
  gLine.setOn = 0;
}

bool LineMissing() {
  if (!gLine.kept) {
    return false;
  }
  const KitDeviceHandle device = usb::TheProbeLink().context.deviceHandle.load();
  if (device == 0) {
    // Whatever handle the probe comes back with, it starts at power-on
    // settings, even if the kit hands it the number it had before.
    gLine.setOn = 0;
    return false;
  }
  return device != gLine.setOn;
}

KitStatus RestoreLine(std::uint32_t timeoutMs) {
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  std::uint32_t transferred = 0;
  const KitStatus status =
      TransferWithRetry(usb::TheProbeLink().context.deviceHandle.load(),
                        static_cast<std::uint32_t>(profile.outPipe.load()), KIT_DIRECTION_WRITE, 0,
                        gLine.frame.data(), gLine.length, &transferred, kZeroSetup,
                        std::max<std::uint32_t>(timeoutMs, 1));
  usb::TheProbeLink().lastStatus.store(status);
  return status;
}

TransferBuffer& TheTransferBuffer() {
  return gTransferBuffer;
}

bool WriteFrame(FrameView frame) {
  std::uint32_t transferred = 0;
  return WriteFrameWithin(frame, kWriteTimeoutMs, transferred) == KIT_SUCCESS;
}

KitStatus WriteFrameWithin(FrameView frame, std::uint32_t timeoutMs, std::uint32_t& transferred) {
  std::copy(frame.begin(), frame.end(), gTransferBuffer.begin());
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  transferred = 0;
  // The kit takes a time-out of 0 as no limit at all.
  const KitStatus status =
      TransferWithRetry(usb::TheProbeLink().context.deviceHandle.load(),
                        static_cast<std::uint32_t>(profile.outPipe.load()), KIT_DIRECTION_WRITE, 0,
                        gTransferBuffer.data(), static_cast<std::uint32_t>(PacketSize()),
                        &transferred, kZeroSetup, std::max<std::uint32_t>(timeoutMs, 1));
  usb::TheProbeLink().lastStatus.store(status);
  return status;
}

bool ReadReply(std::span<std::uint8_t> buffer, std::int32_t& length, std::int32_t timeoutMs,
               KitStatus* status) {
  length = 0;
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  const auto wanted = static_cast<std::size_t>(PacketSize());
  std::uint32_t transferred = 0;
  const KitStatus result = usb::WDU_Transfer(
      usb::TheProbeLink().context.deviceHandle.load(),
      static_cast<std::uint32_t>(profile.inPipe.load()), KIT_DIRECTION_READ, 0, buffer.data(),
      static_cast<std::uint32_t>(std::min(wanted, buffer.size())), &transferred, kZeroSetup,
      static_cast<std::uint32_t>(std::max(timeoutMs, 0)));
  usb::TheProbeLink().lastStatus.store(result);
  if (status != nullptr) {
    *status = result;
  }
  if (Finished(result)) {
    PipeMoved(KIT_DIRECTION_READ);
  }
  if (result != KIT_SUCCESS) {
    return false;
  }
  length = static_cast<std::int32_t>(std::min<std::size_t>(transferred, buffer.size()));
  return true;
}

KitStatus TransferWithRetry(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                            std::uint32_t options, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t* transferred, const std::uint8_t* setupPacket,
                            std::uint32_t timeoutMs) {
  const std::int64_t start = support::ClockMicroseconds();
  std::int32_t wait = kFirstRetryWaitUs;
  // The run's line goes first to a probe that came back; a write of the line
  // frame itself is what sets it.
  const bool writesLine = direction == KIT_DIRECTION_WRITE && buffer == gLine.frame.data();
  auto attempt = [&] {
    *transferred = 0;
    if (direction == KIT_DIRECTION_WRITE && !writesLine) {
      if (const KitStatus line = LineFirst(device, pipe, options, setupPacket, timeoutMs);
          line != KIT_SUCCESS) {
        return line;
      }
    }
    const KitStatus status = usb::WDU_Transfer(device, pipe, direction, options, buffer, length,
                                               transferred, setupPacket, timeoutMs);
    if (writesLine && status == KIT_SUCCESS) {
      gLine.setOn = device;
    }
    return status;
  };
  KitStatus status = attempt();
  if (!Finished(status)) {
    if (MayReopen(status)) {
      usb::ProbeLink& link = usb::TheProbeLink();
      support::TraceLine("Attempting to re-open the device...");
      // The frame waiting to go out survives whatever the re-open does.
      const std::size_t saved = std::min<std::size_t>(length, kTransferBufferSize);
      std::memcpy(gSavedBuffer.data(), buffer, saved);
      link.reopenEnabled.store(usb::OpenProbeByTag(link.openedTag));
      device = link.context.deviceHandle.load();
      std::memcpy(buffer, gSavedBuffer.data(), saved);
      support::TraceLine("Result = " + support::BoolText(link.reopenEnabled.load()));
    }
    const std::int64_t deadline = static_cast<std::int64_t>(timeoutMs) * 1000;
    for (;;) {
      // A halted pipe refuses every packet until its halt is cleared; one that
      // halts again at once, time after time, is not cleared for ever.
      if (status == KIT_STALL && !ClearStall(device, pipe, direction)) {
        break;
      }
      support::BusyWait(wait);
      wait += kRetryWaitStepUs;
      status = attempt();
      const std::int64_t now = support::ClockMicroseconds();
      if (Finished(status) || support::ClockElapsed(start, now) > deadline) {
        break;
      }
    }
  }
  if (Finished(status)) {
    PipeMoved(direction);
  }
  usb::TheProbeLink().lastStatus.store(status);
  return status;
}

bool ClearStall(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction) {
  if (gChannelFault.load()) {
    return false;
  }
  if (gStallClears[DirectionIndex(direction)].fetch_add(1) + 1 > kMostStallClears) {
    support::TraceLine("Pipe " + support::Hex8(pipe) + " keeps stalling; giving up on it.");
    gChannelFault.store(true);
    return false;
  }
  return usb::WDU_ResetPipe(device, pipe) == KIT_SUCCESS;
}

void PipeMoved(std::uint32_t direction) {
  gStallClears[DirectionIndex(direction)].store(0);
}

bool ChannelFault() {
  return gChannelFault.load();
}

void ClearChannelFault() {
  gStallClears[0].store(0);
  gStallClears[1].store(0);
  gChannelFault.store(false);
}

}  // namespace probe
