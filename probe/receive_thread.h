#pragma once

// The receive thread: reads reply packets on the probe's IN pipe and pushes
// their payload into the receive ring.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "usb/kit_api.h"

namespace probe {

class ReceiveRing;

struct ReceiveContext {
  std::atomic<std::uint32_t> inPipe{0};
  std::atomic<bool> stopRequested{false};
  KitThreadHandle threadHandle = nullptr;  // the window's thread only; null: none runs
  std::atomic<std::int32_t> packetSize{0};
};

inline constexpr std::int32_t kReceiveTimeoutMs = 2000;

// The program's one context.
ReceiveContext& TheReceiveContext();

// Pushes the payload of one reply packet: bytes 2 up to its length byte L, but
// never past the `received` bytes that actually arrived. A byte the ring
// refuses is lost and the ones after it are still offered: the consumer may
// free room meanwhile. Returns the bytes the ring refused. `Ring` is a
// ReceiveRing, or in a test a ring that refuses the bytes it is told to.
template <typename Ring>
std::int32_t PushReply(Ring& ring, std::span<const std::uint8_t> packet, std::int32_t received) {
  if (packet.size() < 2 || received < 2) {
    return 0;
  }
  const std::size_t end = std::min(
      {static_cast<std::size_t>(packet[1]), static_cast<std::size_t>(received), packet.size()});
  std::int32_t dropped = 0;
  // A byte the full ring refuses is dropped, and the rest of the reply is
  // still offered: the pump may have taken bytes meanwhile.
  for (std::span<const std::uint8_t> rest = packet.subspan(2, end > 2 ? end - 2 : 0);
       !rest.empty();) {
    rest = rest.subspan(ring.PushSome(rest));
    if (!rest.empty()) {
      ++dropped;
      rest = rest.subspan(1);
    }
  }
  return dropped;
}

void StartReceiveThread(ReceiveContext& context);
// Ends a pending read at once and waits for the thread; nothing when none runs.
void StopReceiveThread(ReceiveContext& context);
// The thread's body; `context` is a ReceiveContext.
void ReceiveLoop(void* context);

}  // namespace probe
