#include "probe/pipe_transfer.h"

#include <algorithm>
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

bool Finished(KitStatus status) {
  return status == KIT_SUCCESS || status == KIT_TIMEOUT;
}

bool MayReopen(KitStatus status) {
  const usb::ProbeLink& link = usb::TheProbeLink();
  return status == KIT_DEVICE_GONE && link.reopenEnabled.load() && link.attached.load() &&
         !support::TrimBlanks(link.openedTag).empty();
}

}  // namespace

TransferBuffer& TheTransferBuffer() {
  return gTransferBuffer;
}

bool WriteFrame(const std::uint8_t* frame, std::int32_t count) {
  const auto copied =
      static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, kTransferBufferSize));
  if (copied > 0) {
    std::memcpy(gTransferBuffer.data(), frame, copied);
  }
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  std::uint32_t transferred = 0;
  const KitStatus status =
      TransferWithRetry(usb::TheProbeLink().context.deviceHandle.load(),
                        static_cast<std::uint32_t>(profile.outPipe.load()), KIT_DIRECTION_WRITE, 0,
                        gTransferBuffer.data(),
                        static_cast<std::uint32_t>(std::clamp<std::int32_t>(
                            profile.packetSize.load(), 0, kTransferBufferSize)),
                        &transferred, kZeroSetup, kWriteTimeoutMs);
  usb::TheProbeLink().lastStatus.store(status);
  return status == KIT_SUCCESS;
}

bool ReadReply(std::span<std::uint8_t> buffer, std::int32_t& length, std::int32_t timeoutMs,
               KitStatus* status) {
  length = 0;
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  const auto wanted = static_cast<std::size_t>(std::max(profile.packetSize.load(), 0));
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
  auto attempt = [&] {
    *transferred = 0;
    return usb::WDU_Transfer(device, pipe, direction, options, buffer, length, transferred,
                             setupPacket, timeoutMs);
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
      support::BusyWait(wait);
      wait += kRetryWaitStepUs;
      status = attempt();
      const std::int64_t now = support::ClockMicroseconds();
      if (Finished(status) || support::ClockElapsed(start, now) > deadline) {
        break;
      }
    }
  }
  usb::TheProbeLink().lastStatus.store(status);
  return status;
}

}  // namespace probe
