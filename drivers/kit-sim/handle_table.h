#pragma once

// Opaque 32-bit handles for objects of the simulated kit. A handle carries the
// slot it names and the slot's generation, so a handle whose object went away
// (or a value that was never handed out) finds nothing instead of reaching
// freed or reused memory. Not thread safe: the simulator's lock guards it.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace kitsim {

template <class T>
class HandleTable {
 public:
  // `salt` keeps the handles of different tables apart; its low 16 bits must
  // be 0 so that no handle is ever 0.
  explicit HandleTable(std::uint32_t salt) : salt_(salt & 0xFFFF0000u) {}

  // 0 when the table is full.
  std::uint32_t Add(std::shared_ptr<T> value) {
    std::uint32_t index = 0;
    if (!free_.empty()) {
      index = free_.front();
      free_.pop_front();
    } else if (slots_.size() < kMaxSlots) {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      return 0;
    }
    slots_[index].value = std::move(value);
    return Encode(index, slots_[index].generation);
  }

  T* Find(std::uint32_t handle) const {
    const Slot* slot = SlotOf(handle);
    return slot != nullptr ? slot->value.get() : nullptr;
  }
  std::shared_ptr<T> Share(std::uint32_t handle) const {
    const Slot* slot = SlotOf(handle);
    return slot != nullptr ? slot->value : nullptr;
  }

  // Forgets the object; its handle never finds anything again. Freed slots are
  // reused oldest first, so a handle value comes back only after the slot's
  // 16-bit generation wrapped around.
  void Remove(std::uint32_t handle) {
    if (SlotOf(handle) == nullptr) {
      return;
    }
    const std::uint32_t index = ((handle ^ salt_) & 0xFFFFu) - 1;
    Slot& slot = slots_[index];
    slot.value.reset();
    slot.generation = slot.generation == 0xFFFFu ? 1 : slot.generation + 1;
    free_.push_back(index);
  }

  // Calls visit(handle, object) for every live object; visit may not add or
  // remove.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (std::uint32_t index = 0; index < slots_.size(); ++index) {
      if (slots_[index].value != nullptr) {
        visit(Encode(index, slots_[index].generation), *slots_[index].value);
      }
    }
  }

 private:
  static constexpr std::uint32_t kMaxSlots = 0xFFFFu;

  struct Slot {
    std::uint32_t generation = 1;
    std::shared_ptr<T> value;
  };

  std::uint32_t Encode(std::uint32_t index, std::uint32_t generation) const {
    return ((generation << 16) | (index + 1)) ^ salt_;
  }
  const Slot* SlotOf(std::uint32_t handle) const {
    const std::uint32_t plain = handle ^ salt_;
    const std::uint32_t low = plain & 0xFFFFu;
    if (low == 0 || low > slots_.size()) {
      return nullptr;
    }
    const Slot& slot = slots_[low - 1];
    return slot.value != nullptr && slot.generation == (plain >> 16) ? &slot : nullptr;
  }

  std::uint32_t salt_;
  std::vector<Slot> slots_;
  std::deque<std::uint32_t> free_;
};

}  // namespace kitsim
