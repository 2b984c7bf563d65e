// What the headless bridge writes of its own: the --log file's lines, and the
// --list text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/console/probe_list.h"
#include "app/console/run_log.h"
#include "app/window_texts.h"
#include "usb/probe_profile.h"

namespace {

using app::Direction;
using app::console::RunLogLine;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RunLog, StampsEachChunkAndShowsUnprintableBytesInHex) {
  const struct {
    std::int64_t microseconds;
    Direction direction;
    std::string bytes;
    std::string line;
  } cases[] = {
      {12'345, Direction::kTargetToPc, "hello\r\n", "    12.345 ms  target>PC  hello\\x0d\\x0a\n"},
      {0, Direction::kPcToTarget, "x", "     0.000 ms  PC>target  x\n"},
      // A backslash is doubled, so that a \x in the log is always a byte's.
      {7, Direction::kPcToTarget, "a\\x41", "     0.007 ms  PC>target  a\\\\x41\n"},
      // The ends of printable ASCII, and bytes above it.
      {1'000, Direction::kTargetToPc, std::string("\x1f ~\x7f\x80\xff\0", 7),
       "     1.000 ms  target>PC  \\x1f ~\\x7f\\x80\\xff\\x00\n"},
      // Long runs widen the column rather than lose digits.
      {1'234'567'890, Direction::kTargetToPc, "", "1234567.890 ms  target>PC  \n"},
  };
  for (const auto& chunk : cases) {
    SCOPED_TRACE(chunk.line);
    EXPECT_EQ(RunLogLine(chunk.microseconds, chunk.direction, Bytes(chunk.bytes)), chunk.line);
  }
}

TEST(RunLog, AppendsALineAChunkAndIsReadableWhileItRuns) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("run_log_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       ".log");
  std::filesystem::remove(path);
  {
    std::ofstream earlier(path);
    earlier << "an earlier run\n";
  }
  std::string error;
  auto log = app::console::RunLog::Open(path.string(), error);
  ASSERT_NE(log, nullptr) << error;
  log->RunOpened();
  log->Seen(Direction::kTargetToPc, Bytes("line 1\r\n"));
  log->Seen(Direction::kPcToTarget, Bytes("typed"));
  // Flushed chunk by chunk: all there before the log is closed.
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  const std::regex expected(
      "an earlier run\n"
      " *[0-9]+\\.[0-9]{3} ms  target>PC  line 1\\\\x0d\\\\x0a\n"
      " *[0-9]+\\.[0-9]{3} ms  PC>target  typed\n");
  EXPECT_TRUE(std::regex_match(written.str(), expected)) << written.str();
  log.reset();
  std::filesystem::remove(path);
}

TEST(RunLog, AFileThatCannotBeOpenedIsRefusedWithWhy) {
  std::string error;
  const std::string path = "/nonexistent-folder/run.log";
  EXPECT_EQ(app::console::RunLog::Open(path, error), nullptr);
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
}

TEST(ProbeList, NamesEachProbeAndWhatToDoAboutOneThatCannotBeOpened) {
  const usb::ProbeCandidate& maker = usb::kProbeCandidates[0];
  const usb::ProbeCandidate& voskar = usb::kProbeCandidates[2];
  EXPECT_EQ(app::console::ProbeListText({}), "No probe found.\n");
  EXPECT_EQ(
      app::console::ProbeListText({{&maker, "LW0504A1", KIT_SUCCESS}, {&voskar, "", KIT_BUSY}}),
      "Tessaro  1357:0504  serial LW0504A1  can be opened\n"
      "Voskar  15A2:0058  serial unknown  cannot be opened\n"
      "    " +
          std::string(app::UnopenedProbeAdvice(KIT_BUSY)) + "\n");
  // The window's message for the same reason, whatever the host gives.
  const std::string denied = app::console::ProbeListText({{&maker, "", KIT_ACCESS_DENIED}});
  EXPECT_NE(denied.find(app::UnopenedProbeAdvice(KIT_ACCESS_DENIED)), std::string::npos) << denied;
}

}  // namespace
