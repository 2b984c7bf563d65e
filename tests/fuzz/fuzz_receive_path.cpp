// The receive path: reply packets of any size, each with any count of bytes
// said to have arrived, pushed into a receive ring and read back.
//
// Input: a sequence of packets after one mode byte. Each packet is a size byte
// S, a byte that picks the received count, then S bytes of packet (fewer where
// the input ends). Every packet lives in a heap block of exactly its size, so a
// read past its end stops the run.
//
// Mode byte bit 0 clear: an empty ring. Everything pushed must come out again:
// only bytes 2 up to min(L, received, size) of each packet, in order, with none
// refused, and the ring's indices always say exactly what it holds.
// Bit 0 set: a ring kept nearly full. The next byte is the room left in it;
// the first payload bytes fill that room, every further byte is refused and
// counted as refused, and the ring never claims more than its capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "probe/receive_ring.h"
#include "probe/receive_thread.h"

namespace {

using probe::ReceiveRing;
constexpr std::int32_t kMostHeld = ReceiveRing::kCapacity - 1;
constexpr std::uint8_t kFiller = 0x5A;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "receive path: %s\n", what);
    std::abort();
  }
}

// The bytes the ring's indices say it holds.
std::int32_t Held(const ReceiveRing& ring) {
  const std::int32_t head = ring.Head();
  const std::int32_t tail = ring.Tail();
  Check(head >= 0 && head < ReceiveRing::kCapacity, "head index outside the ring");
  Check(tail >= 0 && tail < ReceiveRing::kCapacity, "tail index outside the ring");
  return head >= tail ? head - tail : head + ReceiveRing::kCapacity - tail;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return used_ >= size_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[used_++]; }
  std::span<const std::uint8_t> Take(std::size_t count) {
    const std::size_t taken = count < size_ - used_ ? count : size_ - used_;
    std::span<const std::uint8_t> bytes(data_ + used_, taken);
    used_ += taken;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// Mostly the selector itself (0 to 247: below, at and beyond every packet
// size); the top values pick the edges.
std::int32_t ReceivedFor(std::uint8_t selector, std::size_t size) {
  const auto length = static_cast<std::int32_t>(size);
  switch (selector) {
    case 0xF8:
      return std::numeric_limits<std::int32_t>::min();
    case 0xF9:
      return -1;
    case 0xFA:
      return std::numeric_limits<std::int32_t>::max();
    case 0xFB:
      return length - 1;
    case 0xFC:
      return length;
    case 0xFD:
      return length + 1;
    case 0xFE:
      return 2;
    case 0xFF:
      return 3;
    default:
      return selector;
  }
}

// What the packet's payload is: bytes 2 up to min(L, received, size).
std::span<const std::uint8_t> PayloadOf(std::span<const std::uint8_t> packet,
                                        std::int32_t received) {
  if (packet.size() < 2 || received < 2) {
    return {};
  }
  std::size_t end = packet.size();
  end = packet[1] < end ? packet[1] : end;
  end = static_cast<std::size_t>(received) < end ? static_cast<std::size_t>(received) : end;
  return end > 2 ? packet.subspan(2, end - 2) : std::span<const std::uint8_t>{};
}

struct Packet {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
  std::int32_t received;
  std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

Packet NextPacket(Input& input) {
  const std::size_t wanted = input.Byte();
  const std::uint8_t selector = input.Byte();
  const std::span<const std::uint8_t> content = input.Take(wanted);
  Packet packet{std::make_unique<std::uint8_t[]>(content.size()), content.size(), 0};
  std::copy(content.begin(), content.end(), packet.bytes.get());
  packet.received = ReceivedFor(selector, packet.size);
  return packet;
}

void EmptyRing(ReceiveRing& ring, Input& input) {
  Check(Held(ring) == 0, "the ring is not empty at the start");
  std::vector<std::uint8_t> expected;
  while (!input.Empty()) {
    const Packet packet = NextPacket(input);
    const std::int32_t refused = probe::PushReply(ring, packet.view(), packet.received);
    const std::span<const std::uint8_t> payload = PayloadOf(packet.view(), packet.received);
    expected.insert(expected.end(), payload.begin(), payload.end());
    Check(refused == 0, "a ring with room refused bytes");
    Check(Held(ring) == static_cast<std::int32_t>(expected.size()),
          "the ring holds other than the payload pushed");
  }
  std::uint8_t byte = 0;
  for (const std::uint8_t want : expected) {
    Check(ring.Pop(byte), "the ring ran dry before the payload was read");
    Check(byte == want, "a byte came out other than the payload, in order");
  }
  Check(!ring.Pop(byte), "the ring held more than the payload");
  Check(Held(ring) == 0, "the ring claims bytes after it ran dry");
}

// Brings the ring to exactly `level` bytes.
void Level(ReceiveRing& ring, std::int32_t level) {
  std::int32_t held = Held(ring);
  std::uint8_t byte = 0;
  for (; held < level; ++held) {
    Check(ring.Push(kFiller), "a ring with room refused a byte");
  }
  for (; held > level; --held) {
    Check(ring.Pop(byte), "the ring ran dry before its count");
  }
  Check(Held(ring) == level, "the ring holds other than its count");
}

void FullRing(ReceiveRing& ring, Input& input) {
  std::int32_t room = input.Byte();
  Level(ring, kMostHeld - room);
  while (!input.Empty()) {
    const Packet packet = NextPacket(input);
    const std::int32_t refused = probe::PushReply(ring, packet.view(), packet.received);
    const auto payload =
        static_cast<std::int32_t>(PayloadOf(packet.view(), packet.received).size());
    const std::int32_t accepted = payload < room ? payload : room;
    room -= accepted;
    Check(refused == payload - accepted, "the refused count is not the bytes beyond the room");
    Check(Held(ring) == kMostHeld - room, "the ring holds other than it accepted");
  }
  std::uint8_t byte = 0;
  if (room == 0) {
    Check(!ring.Push(byte), "a full ring took a byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so that the indices wrap around over a run; the full ring keeps
  // its level from input to input, and is only filled once.
  static ReceiveRing* const empty = new ReceiveRing;
  static ReceiveRing* const full = new ReceiveRing;
  Input input(data, size);
  if ((input.Byte() & 1) == 0) {
    EmptyRing(*empty, input);
  } else {
    FullRing(*full, input);
  }
  return 0;
}
