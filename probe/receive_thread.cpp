#include "probe/receive_thread.h"

#include <algorithm>
#include <vector>

#include "platform/sleep.h"
#include "probe/channel_protocol.h"
#include "probe/pipe_transfer.h"
#include "probe/receive_ring.h"
#include "usb/driver_library.h"
#include "usb/probe_link.h"

namespace probe {
namespace {

ReceiveContext gContext;

// A read that fails at once (no device while the probe is unplugged, or the
// library unbound) would otherwise make the thread spin a core until the
// probe returns; a short pause keeps it idle and still ends a stop quickly.
constexpr std::uint32_t kFailedReadPauseMs = 5;

}  // namespace

ReceiveContext& TheReceiveContext() {
  return gContext;
}

void StartReceiveThread(ReceiveContext& context) {
  context.stopRequested.store(false);
  usb::ThreadStart(&context.threadHandle, ReceiveLoop, &context);
}

void StopReceiveThread(ReceiveContext& context) {
  if (context.threadHandle == nullptr) {
    return;
  }
  context.stopRequested.store(true);
  usb::WDU_HaltTransfer(usb::TheProbeLink().context.deviceHandle.load(), context.inPipe.load());
  usb::ThreadWait(context.threadHandle);
  context.threadHandle = nullptr;
}

void ReceiveLoop(void* opaque) {
  auto& context = *static_cast<ReceiveContext*>(opaque);
  // One buffer for the thread's life, never smaller than the largest packet.
  std::vector<std::uint8_t> reply(std::max<std::size_t>(
      static_cast<std::size_t>(std::max(context.packetSize.load(), 0)), kMaxPacketSize));
  do {
    std::int32_t received = 0;
    KitStatus status = KIT_SUCCESS;
    if (ReadReply(reply, received, kReceiveTimeoutMs, &status)) {
      PushReply(TheReceiveRing(), reply, received);
    } else if (status == KIT_STALL && ClearStall(usb::TheProbeLink().context.deviceHandle.load(),
                                                 context.inPipe.load(), KIT_DIRECTION_READ)) {
      // The halt is cleared; the next read follows at once.
    } else {
      if (status != KIT_TIMEOUT && status != KIT_CANCELLED && !context.stopRequested.load()) {
        platform::SleepMs(kFailedReadPauseMs);
      }
    }
  } while (!context.stopRequested.load());
}

}  // namespace probe
