/*
 * Pins down the exact output of the host-independent text helpers, edges included: zero and both
 * ends of the 32-bit ranges, empty input, input made only of blanks, and bytes above 127.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/text.h"

namespace {

TEST(TextHelpers, NumbersAndTruthValuesHaveTheirExactForms) {
  // Hex8 always gives eight upper-case digits, padded with zeros; 255 becomes 000000FF.
  EXPECT_EQ(support::Hex8(0), "00000000");
  EXPECT_EQ(support::Hex8(255), "000000FF");
  EXPECT_EQ(support::Hex8(0x1234BEEF), "1234BEEF");
  EXPECT_EQ(support::Hex8(UINT32_MAX), "FFFFFFFF");
  EXPECT_EQ(support::DecText(0), "0");
  EXPECT_EQ(support::DecText(-17), "-17");
  // INT32_MIN, whose magnitude no positive int32 holds, still comes out in full.
  EXPECT_EQ(support::DecText(INT32_MIN), "-2147483648");
  EXPECT_EQ(support::DecText(INT32_MAX), "2147483647");
  EXPECT_EQ(support::BoolText(true), "TRUE");
  EXPECT_EQ(support::BoolText(false), "FALSE");
}

TEST(TextHelpers, TrimBlanksRemovesControlCharactersAndBlanksOnly) {
  // Trimming acts only at the two ends, so the inner space of "a b" stays. The length 7 is given
  // explicitly so that the embedded NUL is part of the input; every one of its characters is
  // trimmed away.
  EXPECT_EQ(support::TrimBlanks(" \t QV123456\r\n\x01"), "QV123456");
  EXPECT_EQ(support::TrimBlanks(std::string(" \t\r\n\x1f\0 ", 7)), "");
  EXPECT_EQ(support::TrimBlanks(""), "");
  EXPECT_EQ(support::TrimBlanks("a b"), "a b");
  // Bytes above 127 are not blanks, although a signed char holds them as negative.
  EXPECT_EQ(support::TrimBlanks("\xA0x\xFF"), "\xA0x\xFF");
}

TEST(TextHelpers, UpCaseCharChangesOnlyLetters) {
  EXPECT_EQ(support::UpCaseChar('e'), 'E');
  EXPECT_EQ(support::UpCaseChar('o'), 'O');
  EXPECT_EQ(support::UpCaseChar('N'), 'N');
  EXPECT_EQ(support::UpCaseChar('1'), '1');
}

TEST(TextHelpers, CutTextKeepsAtMost255Characters) {
  // A 300-character text comes back 255 long, and a short one comes back as it was.
  EXPECT_EQ(support::CutText(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(support::CutText("short"), "short");
}

}  // namespace
