#include "support/clock.h"

#include "support/message_dialog.h"

namespace support {
namespace {

constexpr std::int64_t kBit63 = static_cast<std::int64_t>(0x7FFFFFFFFFFFFFFFull);
constexpr std::int64_t kFastCounterHz = 100'000'000;

constinit MicroClock gProcessClock;
constinit platform::Seam<MicroClock> gSeam{gProcessClock};

}  // namespace

platform::Seam<MicroClock>& ProcessClockSeam() {
  return gSeam;
}

platform::PerformanceCounter& MicroClock::Counter() const {
  return counter_ != nullptr ? *counter_ : platform::PerformanceCounterSeam().Get();
}

void MicroClock::Init() {
  setUp_ = true;
  std::int64_t frequency = 0;
  std::int64_t reading = 0;
  // A host that answers with a frequency of zero or below has no usable
  // counter either; dividing by it would fault.
  if (!Counter().Frequency(frequency) || frequency <= 0 || !Counter().Read(reading)) {
    GuardedMessageDlg(kNoCounterText, platform::DialogKind::kError, platform::kButtonOk, 0);
    return;
  }
  hasCounter_ = true;
  frequency_ = frequency;
  base_ = reading & kBit63;
  lastRaw_ = base_;
  lowMask_ = 0xFFFFFFFFu;
  if (frequency < kFastCounterHz) {
    highMask_ = 0x7FFu;
    multiplier_ = 1'000'000;
    divisor_ = frequency;
  } else {
    highMask_ = 0xFFFFFu;
    multiplier_ = 1'000;
    divisor_ = frequency / 1'000;
  }
}

std::int64_t MicroClock::ReadCounter() {
  std::int64_t raw = 0;
  if (hasCounter_ && Counter().Read(raw)) {
    raw &= kBit63;
  } else {
    raw = (lastRaw_ + 1) & kBit63;
  }
  lastRaw_ = raw;
  if (raw < base_) {
    base_ = raw;
  }
  return raw - base_;
}

std::int64_t MicroClock::Microseconds() {
  if (!setUp_) {
    Init();
  }
  const auto count = static_cast<std::uint64_t>(ReadCounter());
  const std::uint64_t masked = (((count >> 32) & highMask_) << 32) | (count & lowMask_);
  return Scale(static_cast<std::int64_t>(masked));
}

std::int64_t MicroClock::Elapsed(std::int64_t start, std::int64_t now) const {
  if (now >= start) {
    return now - start;
  }
  // The masked count wrapped (or the counter stepped back and the base moved):
  // count from start to the last reading before the wrap, then on from zero.
  const auto largest =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(highMask_) << 32) | lowMask_);
  const std::int64_t lastBeforeWrap = Scale(largest);
  return (lastBeforeWrap > start ? lastBeforeWrap - start : 0) + now + 1;
}

void MicroClock::BusyWait(std::int32_t microseconds) {
  if (microseconds == 0) {
    return;
  }
  const std::int64_t start = Microseconds();
  while (Elapsed(start, Microseconds()) <= microseconds) {
  }
}

}  // namespace support
