/*
 * These tests check MicroClock, which turns a ScriptedCounter's ticks into microseconds since a
 * base reading. Setting up reads the frequency, picks a multiplier and divisor and the mask width
 * of the count, and takes the current value as the base. A missing counter or a zero frequency
 * shows the error box once and falls back to kDefaultFrequency. Further tests cover bit 63 in the
 * base, a counter that steps back, wrap of the masked count, the 32-bit reading, BusyWait and the
 * process-wide clock functions.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>

#include "platform/testing/doubles.h"
#include "support/clock.h"

namespace {

using platform::testing::RecordingDialog;
using platform::testing::ScriptedCounter;
using support::MicroClock;

struct ScalingCase {
  const char* name;
  std::int64_t frequency;
  std::int64_t multiplier;
  std::int64_t divisor;
  std::uint32_t highMask;
  // Ticks added after set-up, and the microseconds they must read as.
  std::int64_t ticks;
  std::int64_t microseconds;
};

// Names the row in test listings.
void PrintTo(const ScalingCase& row, std::ostream* out) {
  *out << row.name;
}

class ClockScalingTest : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(ClockScalingTest, CountsMicrosecondsFromTheSetUp) {
  const ScalingCase& c = GetParam();
  ScriptedCounter counter(c.frequency);
  counter.value = 123'456'789;  // the base
  MicroClock clock(&counter);
  // No Init here: the first reading sets up the clock with 123,456,789 as its base, so it reads 0.
  EXPECT_EQ(clock.Microseconds(), 0);
  const MicroClock::Scaling scaling = clock.CurrentScaling();
  EXPECT_EQ(scaling.multiplier, c.multiplier);
  EXPECT_EQ(scaling.divisor, c.divisor);
  EXPECT_EQ(scaling.highMask, c.highMask);
  EXPECT_EQ(scaling.lowMask, 0xFFFFFFFFu);
  counter.value += c.ticks;
  EXPECT_EQ(clock.Microseconds(), c.microseconds);
}

// Below 100 MHz the scaling is 1,000,000 over the frequency with a 43-bit count (11 high bits plus
// 32 low). From 100 MHz up it is 1,000 over the frequency/1,000 with 52 bits. Division rounds
// down, so 19 ticks at 10 MHz, which is 1.9 µs, reads as 1.
INSTANTIATE_TEST_SUITE_P(
    Frequencies, ClockScalingTest,
    ::testing::Values(
        ScalingCase{"acpiTimer", 3'579'545, 1'000'000, 3'579'545, 0x7FF, 3'579'545, 1'000'000},
        ScalingCase{"tenMegahertz", 10'000'000, 1'000'000, 10'000'000, 0x7FF, 10, 1},
        ScalingCase{"tenMegahertzRoundsDown", 10'000'000, 1'000'000, 10'000'000, 0x7FF, 19, 1},
        ScalingCase{"justBelowFast", 99'999'999, 1'000'000, 99'999'999, 0x7FF, 99'999'999,
                    1'000'000},
        ScalingCase{"exactlyFast", 100'000'000, 1'000, 100'000, 0xFFFFF, 100, 1},
        ScalingCase{"gigahertz", 1'000'000'000, 1'000, 1'000'000, 0xFFFFF, 1'000'000'000,
                    1'000'000},
        ScalingCase{"cpuClock", 2'400'000'000, 1'000, 2'400'000, 0xFFFFF, 2'400, 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Clock, BaseIgnoresBit63) {
  ScriptedCounter counter(1'000'000);
  counter.value = INT64_MIN + 1'000;  // bit 63 set
  MicroClock clock(&counter);
  clock.Init();
  // INT64_MIN + 1,000 with bit 63 dropped is 1,000.
  EXPECT_EQ(clock.CurrentScaling().base, 1'000);
  counter.value += 25;
  EXPECT_EQ(clock.Microseconds(), 25);
}

TEST(Clock, ACounterThatStepsBackRestartsFromTheNewBase) {
  ScriptedCounter counter(1'000'000);
  counter.value = 5'000;
  MicroClock clock(&counter);
  clock.Init();
  counter.value = 5'400;
  EXPECT_EQ(clock.Microseconds(), 400);
  counter.value = 4'000;  // steps back
  // 4,000 is below the base of 5,000, so the reading is 0 and 4,000 becomes the new base; 4,070
  // then reads as 70.
  EXPECT_EQ(clock.Microseconds(), 0);
  counter.value = 4'070;
  EXPECT_EQ(clock.Microseconds(), 70);
}

TEST(Clock, TheMaskedCountWraps) {
  // First scaling: the count keeps 43 bits.
  ScriptedCounter slow(10'000'000);
  MicroClock slowClock(&slow);
  slowClock.Init();
  // Masked to 43 bits this leaves 10 ticks, which is 1 µs at 10 MHz. At 2.4 GHz below, 4,800 ticks
  // left after the 52-bit mask give 2 µs.
  slow.value = (std::int64_t{1} << 43) + 10;
  EXPECT_EQ(slowClock.Microseconds(), 1);
  // Second scaling: 52 bits.
  ScriptedCounter fast(2'400'000'000);
  MicroClock fastClock(&fast);
  fastClock.Init();
  fast.value = (std::int64_t{1} << 52) + 4'800;
  EXPECT_EQ(fastClock.Microseconds(), 2);
}

TEST(Clock, Microseconds32IsTheReadingModulo2To32) {
  ScriptedCounter counter(1'000'000);
  MicroClock clock(&counter);
  clock.Init();
  counter.value = (std::int64_t{1} << 32) + 5;
  // At 1 MHz one tick is one microsecond, so the full reading keeps the high bit.
  EXPECT_EQ(clock.Microseconds(), (std::int64_t{1} << 32) + 5);
  EXPECT_EQ(clock.Microseconds32(), 5u);
}

TEST(Clock, BusyWaitZeroReadsNothing) {
  ScriptedCounter counter(1'000'000);
  MicroClock clock(&counter);
  clock.Init();
  const int reads = counter.reads;
  clock.BusyWait(0);
  EXPECT_EQ(counter.reads, reads);
}

TEST(Clock, BusyWaitEndsAtTheFirstReadingPastTheWait) {
  ScriptedCounter counter(1'000'000);  // one tick per microsecond
  MicroClock clock(&counter);
  clock.Init();
  counter.step = 7;
  const std::int64_t before = clock.Microseconds();
  clock.BusyWait(100);
  // The start reading follows `before` by 7; the wait ends at 105 past it.
  EXPECT_EQ(counter.value - counter.step - before, 7 + 105);
  counter.step = 0;
  // A negative wait ends after one reading.
  const int reads = counter.reads;
  clock.BusyWait(-5);
  // A negative wait still reads twice: once to start and once to see it is already past.
  EXPECT_EQ(counter.reads - reads, 2);
}

TEST(Clock, AWaitThatStraddlesTheWrapEnds) {
  for (const std::int64_t frequency : {std::int64_t{1'000'000}, std::int64_t{1'000'000'000}}) {
    ScriptedCounter counter(frequency);
    MicroClock clock(&counter);
    clock.Init();
    const int wrapBits = frequency < 100'000'000 ? 43 : 52;
    const std::int64_t ticksPerMicrosecond = frequency / 1'000'000;
    // The wait starts 50 µs before the mask wraps, in 20 µs steps. Readings cross the wrap, and
    // Elapsed must still measure past 100 but under 200.
    counter.value = (std::int64_t{1} << wrapBits) - 50 * ticksPerMicrosecond;
    counter.step = 20 * ticksPerMicrosecond;
    const std::int64_t start = clock.Microseconds();
    clock.BusyWait(100);
    const std::int64_t now = clock.Microseconds();
    EXPECT_LT(now, start) << "the reading wrapped";
    EXPECT_GT(clock.Elapsed(start, now), 100);
    EXPECT_LT(clock.Elapsed(start, now), 200);
  }
}

TEST(Clock, WithoutACounterTheBoxShowsOnceAndReadingsStillAdvance) {
  RecordingDialog dialog;
  ScriptedCounter counter;
  counter.present = false;
  MicroClock clock(&counter);
  const std::int64_t first = clock.Microseconds();
  // The box appears at the first reading, and later readings and waits do not show it again.
  ASSERT_EQ(dialog.shown.size(), 1u);
  EXPECT_EQ(dialog.shown[0].text, "Error: No Hi-Res Timer. Use FREQ command-line parameter.");
  EXPECT_EQ(dialog.shown[0].kind, platform::DialogKind::kError);
  EXPECT_EQ(dialog.shown[0].buttons, platform::kButtonOk);
  EXPECT_EQ(dialog.shown[0].helpContext, 0);
  EXPECT_EQ(clock.CurrentScaling().divisor, MicroClock::kDefaultFrequency);
  clock.BusyWait(1'000);  // ends
  EXPECT_GT(clock.Microseconds(), first + 1'000);
  EXPECT_EQ(dialog.shown.size(), 1u);
}

TEST(Clock, AFrequencyOfZeroCountsAsNoCounter) {
  RecordingDialog dialog;
  ScriptedCounter counter(0);
  MicroClock clock(&counter);
  // A zero frequency counts as no counter, so a wait alone shows the box and falls back to the
  // default.
  clock.BusyWait(10);
  EXPECT_EQ(dialog.shown.size(), 1u);
  EXPECT_EQ(clock.CurrentScaling().divisor, MicroClock::kDefaultFrequency);
}

TEST(Clock, TheProcessClockRunsOnTheHostCounter) {
  // The process-wide functions use the host's real counter, so only a lower bound on elapsed time
  // is checked.
  const std::int64_t start = support::ClockMicroseconds();
  support::BusyWait(200);
  EXPECT_GT(support::ClockElapsed(start, support::ClockMicroseconds()), 200);
}

}  // namespace
