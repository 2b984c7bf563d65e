/*
 * Checks the probe's channel helpers. BaudDivisorFor is tested against a table of divisors for a
 * 30 MHz and a 24 MHz clock, and at inputs out of range. LineFlagsFor, StatusReplyOk and the
 * writing of PutSetLine and PutCommand into one Frame are also covered.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>

#include "probe/channel_protocol.h"

namespace {

using probe::BaudDivisorFor;

struct DivisorRow {
  std::int32_t rate;
  // The divisor expected for the rate at each clock.
  std::int32_t at30MHz;
  std::int32_t at24MHz;
};

// Names each row by its rate, so a failure reports which rate failed.
void PrintTo(const DivisorRow& row, std::ostream* out) {
  *out << row.rate;
}

class BaudDivisorTest : public ::testing::TestWithParam<DivisorRow> {};

TEST_P(BaudDivisorTest, MatchesTheTableForBothClocks) {
  EXPECT_EQ(BaudDivisorFor(GetParam().rate, 30'000'000), GetParam().at30MHz);
  EXPECT_EQ(BaudDivisorFor(GetParam().rate, 24'000'000), GetParam().at24MHz);
}

INSTANTIATE_TEST_SUITE_P(WindowRates, BaudDivisorTest,
                         ::testing::Values(DivisorRow{1200, 1562, 1250}, DivisorRow{2400, 781, 625},
                                           DivisorRow{4800, 391, 313}, DivisorRow{9600, 195, 156},
                                           DivisorRow{19200, 98, 78}, DivisorRow{38400, 49, 39},
                                           DivisorRow{57600, 33, 26}, DivisorRow{115200, 16, 13}),
                         [](const auto& row) { return std::to_string(row.param.rate); });

// Out-of-range inputs are clamped to the 16-bit range the frame carries: too fast gives 1, while
// zero, negative and too slow give 0xFFFF. A zero clock gives 1.
TEST(BaudDivisor, RatesNeverPassedStillGiveADivisorTheFrameCarries) {
  EXPECT_EQ(BaudDivisorFor(2'000'000, 30'000'000), 1) << "above the clock's reach: the fastest";
  EXPECT_EQ(BaudDivisorFor(1'875'000, 30'000'000), 1);
  EXPECT_EQ(BaudDivisorFor(0, 30'000'000), 0xFFFF);
  EXPECT_EQ(BaudDivisorFor(-9600, 30'000'000), 0xFFFF);
  EXPECT_EQ(BaudDivisorFor(10, 30'000'000), 0xFFFF) << "beyond 16 bits";
  EXPECT_EQ(BaudDivisorFor(9600, 0), 1) << "no clock";
}

TEST(LineFlags, ParityAndDataBits) {
  // 'N' with 9 bits gives 0x10, so 'O' with 9 adds 0x03 to it. The letter is case-sensitive, since
  // 'e' gives 0.
  EXPECT_EQ(probe::LineFlagsFor('O', 9), 0x13);
  EXPECT_EQ(probe::LineFlagsFor('E', 8), 0x02);
  EXPECT_EQ(probe::LineFlagsFor('e', 8), 0x00);
  EXPECT_EQ(probe::LineFlagsFor('N', 9), 0x10);
  EXPECT_EQ(probe::LineFlagsFor('M', 7), 0x00);
}

TEST(StatusReply, NeedsHighNibbleAAndLevelThree) {
  EXPECT_TRUE(probe::StatusReplyOk(0xA3));
  EXPECT_TRUE(probe::StatusReplyOk(0xAF));
  // 0xA2 fails on its low nibble, while 0xB5 and 0x03 fail on their high one.
  EXPECT_FALSE(probe::StatusReplyOk(0xA2));
  EXPECT_FALSE(probe::StatusReplyOk(0xB5));
  EXPECT_FALSE(probe::StatusReplyOk(0x03));
}

TEST(Frames, StopKeepsTheSetLineArgumentsOfTheSameBuffer) {
  probe::Frame frame{};
  // 0x0139 is 313, the 4800-baud divisor at 24 MHz in the table above, and 0x13 are the flags for
  // odd parity with 9 bits.
  probe::PutSetLine(frame, 0x0139, 0x13);
  EXPECT_EQ(frame[0], 0xAA);
  EXPECT_EQ(frame[1], 5);
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(frame[3], 0x01);
  EXPECT_EQ(frame[4], 0x39);
  EXPECT_EQ(frame[5], 0x13);
  probe::PutCommand(frame, probe::Command::Stop);
  // Stop rewrites the length to 3 but leaves the set-line arguments in place.
  EXPECT_EQ(frame[1], 3);
  EXPECT_EQ(frame[4], 0x39);
}

}  // namespace
