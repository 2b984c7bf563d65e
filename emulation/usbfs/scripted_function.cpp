/*
 * A device side driven by a test, with one mutex over its state: QueueIn appends packets that
 * PacketIn later hands out one per call, oldest first, PacketOut appends what the host sends to a
 * per-endpoint buffer, and PortReset bumps a counter. Once WakeOnQueue has named a device, each
 * QueueIn wakes it so a waiting IN transfer picks the packet up.
 */
#include "emulation/usbfs/scripted_function.h"

#include <algorithm>
#include <utility>

namespace usbemu {

void ScriptedFunction::WakeOnQueue(UsbfsDevice* device) {
  std::lock_guard lock(mutex_);
  device_ = device;
}

void ScriptedFunction::QueueIn(std::vector<std::uint8_t> packet) {
  UsbfsDevice* device = nullptr;
  {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(packet));
    // Read under the lock so that a WakeOnQueue running at the same time is seen either whole or
    // not at all.
    device = device_;
  }
  // With the lock released: the device calls back with its own held.
  if (device != nullptr) device->Wake();
}

std::vector<std::uint8_t> ScriptedFunction::Written(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto found = written_.find(endpoint);
  return found != written_.end() ? found->second : std::vector<std::uint8_t>{};
}

int ScriptedFunction::PortResets() const {
  std::lock_guard lock(mutex_);
  return portResets_;
}

void ScriptedFunction::PacketOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet,
                                 Clock::time_point /*now*/) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t>& sink = written_[endpoint];
  sink.insert(sink.end(), packet.begin(), packet.end());
}

std::optional<std::size_t> ScriptedFunction::PacketIn(std::uint8_t /*endpoint*/,
                                                      std::span<std::uint8_t> room,
                                                      Clock::time_point /*now*/) {
  std::lock_guard lock(mutex_);
  // Nothing queued: no packet for this endpoint yet.
  if (in_.empty()) return std::nullopt;
  const std::vector<std::uint8_t> packet = std::move(in_.front());
  in_.pop_front();
  // Copies at most the room but returns the packet's full size, so an overrun shows: a 100-byte
  // packet into 64 bytes of room copies 64 and returns 100.
  std::copy_n(packet.begin(), std::min(packet.size(), room.size()), room.begin());
  return packet.size();
}

void ScriptedFunction::PortReset() {
  std::lock_guard lock(mutex_);
  ++portResets_;
}

}  // namespace usbemu
