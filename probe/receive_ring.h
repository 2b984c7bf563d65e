#pragma once

// The byte ring between the receive thread (its only producer) and the data
// pump (its only consumer). No lock: each index has one writer, which stores it
// with release ordering after touching the slot; the other side loads it with
// acquire ordering before touching the slot. One slot always stays free, so
// the ring holds at most kCapacity - 1 bytes. It is never cleared.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace probe {

class ReceiveRing {
 public:
  static constexpr std::int32_t kCapacity = 3'000'000;

  ReceiveRing() = default;
  ReceiveRing(const ReceiveRing&) = delete;
  ReceiveRing& operator=(const ReceiveRing&) = delete;

  // Producer only. False when the ring is full; the byte is then lost.
  bool Push(std::uint8_t byte) noexcept {
    const std::int32_t head = head_.load(std::memory_order_relaxed);
    const std::int32_t next = head + 1 == kCapacity ? 0 : head + 1;
    // Never onto the consumer's index as last seen, or a run pushed later
    // would count free slots past it that the consumer has not read.
    if (next == tailSeen_) {
      tailSeen_ = tail_.load(std::memory_order_acquire);
      if (next == tailSeen_) {
        return false;
      }
    }
    storage_[static_cast<std::size_t>(head)] = byte;
    head_.store(next, std::memory_order_release);
    return true;
  }

  // Producer only. Pushes as many of `bytes` as there is room for, in order,
  // and returns how many; the rest is the caller's.
  std::size_t PushSome(std::span<const std::uint8_t> bytes) noexcept {
    const std::int32_t head = head_.load(std::memory_order_relaxed);
    // The consumer's index as last seen; loaded again only when the ring
    // looks too full for the run, so a run costs one shared load at most.
    if (Room(head, tailSeen_) < bytes.size()) {
      tailSeen_ = tail_.load(std::memory_order_acquire);
    }
    const std::size_t count = std::min(bytes.size(), Room(head, tailSeen_));
    const std::size_t first = std::min(count, static_cast<std::size_t>(kCapacity - head));
    std::copy_n(bytes.data(), first, storage_.data() + head);
    std::copy_n(bytes.data() + first, count - first, storage_.data());
    const auto next = static_cast<std::int32_t>((static_cast<std::size_t>(head) + count) %
                                                static_cast<std::size_t>(kCapacity));
    head_.store(next, std::memory_order_release);
    return count;
  }

  // Consumer only. False when the ring is empty; otherwise the oldest byte.
  bool Pop(std::uint8_t& byte) noexcept {
    const std::int32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) {
      return false;
    }
    byte = storage_[static_cast<std::size_t>(tail)];
    tail_.store(tail + 1 == kCapacity ? 0 : tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. The oldest bytes the ring holds, as one run that does not
  // wrap past the end of the storage (so possibly fewer than it holds; empty
  // when it holds none). They stay the ring's until Consume.
  std::span<const std::uint8_t> Readable() const noexcept {
    const std::int32_t tail = tail_.load(std::memory_order_relaxed);
    const std::int32_t head = head_.load(std::memory_order_acquire);
    const std::int32_t end = head >= tail ? head : kCapacity;
    return {storage_.data() + tail, static_cast<std::size_t>(end - tail)};
  }
  // Consumer only: releases the first `count` bytes of Readable().
  void Consume(std::size_t count) noexcept {
    const std::int32_t tail = tail_.load(std::memory_order_relaxed);
    const std::int32_t next = tail + static_cast<std::int32_t>(count);
    tail_.store(next == kCapacity ? 0 : next, std::memory_order_release);
  }

  std::int32_t Head() const noexcept { return head_.load(std::memory_order_acquire); }
  std::int32_t Tail() const noexcept { return tail_.load(std::memory_order_acquire); }

 private:
  // Free slots from `head` on, given the consumer's `tail`; one always stays
  // free.
  static std::size_t Room(std::int32_t head, std::int32_t tail) noexcept {
    const std::int32_t used = head >= tail ? head - tail : head + kCapacity - tail;
    return static_cast<std::size_t>(kCapacity - 1 - used);
  }

  alignas(64) std::atomic<std::int32_t> head_{0};
  // The producer's own: a past value of tail_, which head_ never moves onto,
  // so the room it gives is never more than there is.
  std::int32_t tailSeen_ = 0;
  alignas(64) std::atomic<std::int32_t> tail_{0};
  alignas(64) std::array<std::uint8_t, kCapacity> storage_{};
};

// The program's ring.
ReceiveRing& TheReceiveRing();
inline bool RingPush(std::uint8_t byte) {
  return TheReceiveRing().Push(byte);
}
inline bool RingPop(std::uint8_t& byte) {
  return TheReceiveRing().Pop(byte);
}

}  // namespace probe
