#pragma once

// Test only: a device side that the test drives. The packets its bulk IN
// endpoints send are the ones the test queued, what reaches its bulk OUT
// endpoints is kept for the test to look at, and port resets are counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emulation/usbfs/usb_function.h"
#include "emulation/usbfs/usbfs_device.h"

namespace usbemu {

class ScriptedFunction : public UsbFunction {
 public:
  // The device to wake when a packet is queued; set once it is plugged in.
  void WakeOnQueue(UsbfsDevice* device);
  // The next packet an IN endpoint sends (the first IN URB to ask takes it).
  // A packet shorter than the endpoint's packet size ends the URB; one longer
  // than the room the URB has left is babble (the URB ends with -EOVERFLOW).
  void QueueIn(std::vector<std::uint8_t> packet);
  // Every byte that reached `endpoint`, in order.
  std::vector<std::uint8_t> Written(std::uint8_t endpoint) const;
  int PortResets() const;

  void PacketOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet,
                 Clock::time_point now) override;
  std::optional<std::size_t> PacketIn(std::uint8_t endpoint, std::span<std::uint8_t> room,
                                      Clock::time_point now) override;
  // Only a queued packet (and its Wake) brings something.
  Clock::time_point NextPacketDue(std::uint8_t /*endpoint*/) override {
    return Clock::time_point::max();
  }
  void PortReset() override;

 private:
  mutable std::mutex mutex_;
  UsbfsDevice* device_ = nullptr;
  std::deque<std::vector<std::uint8_t>> in_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> written_;
  int portResets_ = 0;
};

}  // namespace usbemu
