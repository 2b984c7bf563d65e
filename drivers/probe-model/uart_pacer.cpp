/*
 * Holds entered bytes and releases them into the caller's queue at the set rate. Due times count
 * from anchor_ plus passed_, the bytes released since it. Enter and SetRate release what is due
 * before touching that timing state, and NextDue or DueAfter tell the owner when Release next has
 * work.
 */
#include "drivers/probe-model/uart_pacer.h"

#include <algorithm>

namespace probemodel {
namespace {

using std::chrono::nanoseconds;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void UartPacer::SetRate(std::uint32_t bytesPerSecond, Clock::time_point now,
                        std::deque<std::uint8_t>& out) {
  // Release under the old rate first, or bytes already due would be timed again from now.
  Release(now, out);
  if (bytesPerSecond == 0) {
    out.insert(out.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
  }
  rate_ = bytesPerSecond;
  anchor_ = now;
  passed_ = 0;
}

void UartPacer::Enter(const std::uint8_t* bytes, std::uint32_t count, Clock::time_point now,
                      std::deque<std::uint8_t>& out) {
  if (rate_ == 0) {
    out.insert(out.end(), bytes, bytes + count);
    return;
  }
  Release(now, out);
  if (waiting_.empty()) {
    // The line went idle when the last byte was due, at the latest by now.
    anchor_ = now;
    passed_ = 0;
  }
  waiting_.insert(waiting_.end(), bytes, bytes + count);
}

void UartPacer::Release(Clock::time_point now, std::deque<std::uint8_t>& out) {
  if (rate_ == 0 || waiting_.empty() || now < anchor_) {
    return;
  }
  // Whole seconds and the rest apart, so that the product cannot overflow.
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(now - anchor_).count());
  // At rate 1000 with 2.5 s elapsed: 2 * 1000 + 500'000'000 * 1000 / 1e9 = 2500 bytes due.
  const std::uint64_t due =
      elapsed / kNanosPerSecond * rate_ + elapsed % kNanosPerSecond * rate_ / kNanosPerSecond;
  if (due <= passed_) {
    return;
  }
  // Never more than waits; a queue emptied here makes the next Enter re-anchor.
  const auto moved =
      static_cast<std::size_t>(std::min<std::uint64_t>(due - passed_, waiting_.size()));
  out.insert(out.end(), waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(moved));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(moved));
  passed_ += moved;
  // Whole seconds move into the anchor; the count stays small and exact.
  const std::uint64_t seconds = passed_ / rate_;
  anchor_ += std::chrono::seconds(seconds);
  passed_ -= seconds * rate_;
}

UartPacer::Clock::time_point UartPacer::NextDue() const {
  return DueAfter(1);
}

UartPacer::Clock::time_point UartPacer::DueAfter(std::uint64_t count) const {
  if (rate_ == 0 || count == 0 || count > waiting_.size()) {
    return Clock::time_point::max();
  }
  const std::uint64_t byte = passed_ + count;
  // Rounds up, so that Release at the returned time finds the byte due; at rate 3, byte 1 gives
  // 333'333'334 ns.
  const std::uint64_t fraction = (byte % rate_ * kNanosPerSecond + rate_ - 1) / rate_;
  return anchor_ + std::chrono::seconds(byte / rate_) +
         std::chrono::duration_cast<Clock::duration>(nanoseconds(fraction));
}

}  // namespace probemodel
