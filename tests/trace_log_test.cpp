/*
 * Drives the trace log through its shared state Trace(), which each test resets before and after
 * it runs. A line goes to a sink callback, to a pending list written at close, or straight to the
 * file. A scripted counter behind the process clock makes time stamps fixed. The tests cover
 * nesting by enter and leave, both stamp formats, the length cut, a byte scrambler whose state
 * runs across lines, I/O failures, and what is written at process exit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/testing/doubles.h"
#include "support/clock.h"
#include "support/trace_log.h"

namespace {

using support::Trace;
using support::TraceState;

// The lines that Sink received, in order; SetUp clears it.
std::vector<std::string> gSunk;
void Sink(const char* line) {
  gSunk.emplace_back(line);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file, byte for byte; a file that is missing gives an empty text.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reverses the scrambler from a fresh state.
std::string Unscramble(const std::string& bytes) {
  // Each plain byte is the scrambled byte minus the addend, XOR the previous plain byte, and the
  // addend grows by kScrambleStep per byte. So every byte depends on all the bytes before it.
  std::uint8_t prev = support::kScrambleSeed;
  std::uint8_t addend = support::kScrambleStart;
  std::string plain;
  for (char c : bytes) {
    const auto p = static_cast<std::uint8_t>(
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - addend) ^ prev);
    plain += static_cast<char>(p);
    prev = p;
    addend = static_cast<std::uint8_t>(addend + support::kScrambleStep);
  }
  return plain;
}

// A fresh trace and a process clock that stands still 1234 us after its set-up.
class TraceTest : public ::testing::Test {
 protected:
  // Init reads 1234 and every later read gives 2468, so a stamp taken now is 2468 - 1234 = 1234
  // us.
  TraceTest() {
    counter_.value = 1'234;
    clock_.Init();
    counter_.value = 2'468;
  }
  void SetUp() override {
    // The state is global, so it is reset here. Each test writes its own file, named after the
    // test, and any file left from an earlier run is removed.
    Trace() = TraceState{};
    gSunk.clear();
    file_ = std::filesystem::path(::testing::TempDir()) /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".trc");
    std::filesystem::remove(file_);
  }
  void TearDown() override {
    // Closing comes before the reset, so that a file left open is written and released.
    support::TraceClose();
    Trace() = TraceState{};
  }

  platform::testing::ScriptedCounter counter_{1'000'000};
  support::MicroClock clock_{&counter_};
  // The members are built in declaration order: counter_, then clock_ that reads it, then the
  // override that installs clock_ as the process clock for the fixture's lifetime.
  platform::ScopedOverride<support::MicroClock> useClock_{support::ProcessClockSeam(), clock_};
  std::filesystem::path file_;
};

TEST_F(TraceTest, SwitchedOffEverythingIsWithoutEffect) {
  support::TraceEnter("Do_Load_Library(x) - (internal)");
  support::TraceLine("line");
  support::TraceLeave();
  support::TraceLeave();
  support::TraceClose();
  // Tracing is off here, so even an unbalanced leave keeps the depth at 0. The only counter read
  // is the one made by Init in the constructor.
  EXPECT_EQ(Trace().depth, 0);
  EXPECT_FALSE(Trace().pending.has_value());
  EXPECT_FALSE(Trace().enabled);
  EXPECT_EQ(counter_.reads, 1) << "no time stamp was taken";
}

TEST_F(TraceTest, ASinkSeesIndentedLinesWithoutStampsWhileTheFileIsOff) {
  Trace().sink = Sink;
  Trace().timestamps = true;
  support::TraceEnter("outer");
  support::TraceEnter("inner");
  support::TraceLine("deep");
  support::TraceLeave();
  support::TraceLeave();
  support::TraceLeave();  // one too many
  // Each level indents five more spaces (inner 5, deep 10). No stamps appear, although timestamps
  // is on, and a leave at depth 0 sends a message instead of lowering the depth.
  EXPECT_EQ(gSunk, (std::vector<std::string>{"outer", "     inner", "          deep",
                                             "DEBUGZNT : error in keeping routine depth"}));
  EXPECT_EQ(Trace().depth, 0);
  EXPECT_FALSE(Trace().pending.has_value());

  gSunk.clear();
  Trace().buffered = false;
  support::TraceLine(std::string(300, 'x'));
  ASSERT_EQ(gSunk.size(), 1u);
  // Unbuffered, a line of 300 characters reaches the sink cut to 254.
  EXPECT_EQ(gSunk[0], std::string(254, 'x'));
}

TEST_F(TraceTest, BufferedLinesAreStampedInDecimalAndWrittenAtClose) {
  support::TraceOpen(file_.string(), false);
  Trace().scramble = false;
  Trace().timestamps = true;
  Trace().depth = 2;
  support::TraceLine("text");
  ASSERT_TRUE(Trace().pending.has_value());
  ASSERT_EQ(Trace().pending->size(), 1u);
  // A pending line holds "[1234T]", four spaces, then depth 2 × 5 = 10 spaces of indent. At close
  // every line gets the indent of the depth then current (1 → 5 spaces) in front, and a CRLF after
  // it.
  EXPECT_EQ(Trace().pending->front(), "[1234T]    " + std::string(10, ' ') + "text");
  EXPECT_EQ(ReadFile(file_), "") << "nothing is written before the close";

  Trace().depth = 1;
  support::TraceClose();
  EXPECT_EQ(ReadFile(file_), "     [1234T]              text\r\n");
  EXPECT_FALSE(Trace().enabled);
  EXPECT_FALSE(Trace().pending.has_value());
}

TEST_F(TraceTest, DirectLinesAreStampedInHexAndCutWithTheirLineEnd) {
  support::TraceOpen(file_.string(), false);
  Trace().buffered = false;
  Trace().scramble = false;
  Trace().reopenEachLine = true;
  Trace().timestamps = true;
  support::TraceLine("first");
  counter_.value += 16;
  support::TraceLine("second");
  Trace().timestamps = false;
  support::TraceLine(std::string(300, 'y'));
  support::TraceClose();
  // The second stamp, 00000010, is the 16 counts added between the two lines. The stamp-less
  // 300-character line is cut to 255, and its CRLF is lost with the rest.
  EXPECT_EQ(ReadFile(file_),
            "[000004D2]    first\r\n[00000010]    second\r\n" + std::string(255, 'y'));
}

TEST_F(TraceTest, ScramblingCarriesItsStateFromLineToLine) {
  support::TraceOpen(file_.string(), false);
  Trace().buffered = false;
  support::TraceLine("Attempting to re-open the device...");
  support::TraceLine("Result = TRUE");
  support::TraceClose();
  const std::string bytes = ReadFile(file_);
  // Tracing left scrambling on, so no plain text shows in the file.
  EXPECT_EQ(bytes.find("Result"), std::string::npos);
  EXPECT_EQ(Unscramble(bytes), "Attempting to re-open the device...\r\nResult = TRUE\r\n");
  // The second line alone does not unscramble from a fresh state.
  EXPECT_NE(Unscramble(bytes.substr(37)), "Result = TRUE\r\n");
}

TEST_F(TraceTest, AFailedOpenOrWriteRaisesAnIoError) {
  // A failed open raises IoError and leaves tracing off. /dev/full opens but refuses every write.
  EXPECT_THROW(support::TraceOpen("/nonexistent-folder/trace.trc", false), platform::IoError);
  EXPECT_FALSE(Trace().enabled);
  // A device that refuses every write, where the host has one.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  support::TraceOpen("/dev/full", true);
  Trace().buffered = false;
  EXPECT_THROW(support::TraceLine("lost"), platform::IoError);
  try {
    support::TraceClose();
  } catch (const platform::IoError&) {
    // the unwritten line may fail the close as well
  }
  EXPECT_FALSE(Trace().enabled);
}

TEST_F(TraceTest, TheEndOfTheProcessWritesDoneAndThePendingLines) {
  const std::string file = file_.string();
  // The block runs in a child process. When it exits, the pending line is written, then "Done.";
  // scrambling is off, so the file reads as plain text.
  EXPECT_EXIT(
      {
        support::TraceOpen(file, false);
        Trace().scramble = false;
        support::TraceLine("pending");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(file_), "pending\r\nDone.\r\n");
}

}  // namespace
