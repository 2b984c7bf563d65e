#pragma once

// The device side of an emulated USB device's bulk pipes: what it does with
// the packets the host sends and which packets it has for the host. The
// usbfs device calls it with its own lock held; an implementation guards its
// state with a lock of its own, and tells the device of new IN data through
// UsbfsDevice::Wake() with that lock released (so too of room on an OUT
// endpoint that refused a packet).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace usbemu {

class UsbFunction {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~UsbFunction() = default;

  // One packet the host sent on a bulk OUT endpoint (at most its packet size).
  virtual void PacketOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet,
                         Clock::time_point now) = 0;
  // Whether the function takes a packet on a bulk OUT endpoint now. While it
  // does not, the device NAKs: the host's transfer waits with the rest of its
  // data, and so does every later one on that endpoint.
  virtual bool TakesPacketOut(std::uint8_t /*endpoint*/, Clock::time_point /*now*/) { return true; }
  // When a refused OUT endpoint may take a packet again with nothing else
  // happening; Clock::time_point::max() when only a Wake() will tell.
  virtual Clock::time_point NextRoomDue(std::uint8_t /*endpoint*/) {
    return Clock::time_point::max();
  }
  // The next packet for a bulk IN endpoint, written to `room`, which holds at
  // most one packet: its length, or none while the endpoint has nothing to
  // send (the host keeps asking). A length beyond `room` is babble: the
  // device sent more than the host had room for (only `room` is written),
  // and the URB ends with -EOVERFLOW.
  virtual std::optional<std::size_t> PacketIn(std::uint8_t endpoint, std::span<std::uint8_t> room,
                                              Clock::time_point now) = 0;
  // When PacketIn may next have a packet for `endpoint` with nothing else
  // happening; Clock::time_point::max() when only a Wake() will tell.
  virtual Clock::time_point NextPacketDue(std::uint8_t endpoint) = 0;
  // A port reset the host asked for.
  virtual void PortReset() = 0;
  // An interface the host claimed, or gave up (released, closed the device,
  // or lost in a reset).
  virtual void InterfaceClaimed(std::uint8_t /*number*/, bool /*claimed*/) {}
};

}  // namespace usbemu
