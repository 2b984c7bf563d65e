// Handles for records: 32-bit ids that are never 0 and that go stale for good
// when their record is removed, even once the slot holds another record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kitusb {

// An id is laid out as kind (bit 31), generation (bits 16-30) and slot + 1
// (bits 0-15). The generation of a slot moves on each time its record goes;
// freed slots are reused oldest first, so an old id comes back only after a
// slot has been reused 32767 times. The kind keeps ids of two tables apart.
// Not thread-safe: the owner guards it.
template <class Record>
class HandleTable {
 public:
  explicit HandleTable(std::uint32_t kind) : kind_((kind & 1u) << 31) {}

  // The new record's id; 0 when every slot is taken.
  std::uint32_t Add(Record* record) {
    std::size_t slot = 0;
    if (!free_.empty()) {
      slot = free_.front();
      free_.pop_front();
    } else if (slots_.size() < kMaxSlots) {
      slot = slots_.size();
      slots_.emplace_back();
    } else {
      return 0;
    }
    slots_[slot].record = record;
    return kind_ | (std::uint32_t{slots_[slot].generation} << 16) |
           static_cast<std::uint32_t>(slot + 1);
  }

  // The record of a current id; null for 0, stale or foreign ids.
  Record* Find(std::uint32_t id) const {
    const Slot* slot = SlotOf(id);
    return slot != nullptr ? slot->record : nullptr;
  }

  // Removes the record of a current id; stale ids are ignored.
  void Remove(std::uint32_t id) {
    Slot* slot = const_cast<Slot*>(SlotOf(id));
    if (slot == nullptr) {
      return;
    }
    slot->record = nullptr;
    slot->generation = slot->generation == kMaxGeneration ? 1 : slot->generation + 1;
    free_.push_back((id & 0xFFFFu) - 1);
  }

 private:
  static constexpr std::size_t kMaxSlots = 0xFFFF;
  static constexpr std::uint16_t kMaxGeneration = 0x7FFF;

  struct Slot {
    std::uint16_t generation = 1;
    Record* record = nullptr;
  };

  const Slot* SlotOf(std::uint32_t id) const {
    const std::uint32_t index = id & 0xFFFFu;
    if ((id & (1u << 31)) != kind_ || index == 0 || index > slots_.size()) {
      return nullptr;
    }
    const Slot& slot = slots_[index - 1];
    if (slot.record == nullptr || slot.generation != ((id >> 16) & kMaxGeneration)) {
      return nullptr;
    }
    return &slot;
  }

  const std::uint32_t kind_;
  std::vector<Slot> slots_;
  std::deque<std::size_t> free_;
};

}  // namespace kitusb
