// The text helpers that follow the host: Windows.
#include <gtest/gtest.h>

#include <string>

#include "platform/host_version.h"
#include "platform/program_path.h"
#include "support/text.h"

namespace {

// The system's ANSI code page upper-cases letters above 127 as well; these
// hold for the Western code page (1252) that wine and western Windows use.
TEST(HostTextHelpers, UpCaseCharFollowsTheSystemCodePage) {
  EXPECT_EQ(support::UpCaseChar('\xE9'), '\xC9');
  EXPECT_EQ(support::UpCaseChar('\xC9'), '\xC9');
  EXPECT_EQ(support::UpCaseChar('\xD7'), '\xD7') << "the multiplication sign is no letter";
}

TEST(HostTextHelpers, ProgramFolderFollowsTheProgramPath) {
  const std::string saved = platform::ProgramPath();
  const struct {
    const char* programPath;
    const char* folder;
  } cases[] = {
      {"C:\\Program Files\\Lanternway\\lanternway.exe", "C:\\Program Files\\Lanternway\\"},
      {"C:\\lanternway.exe", "C:\\"},
      {"\\\\host\\share\\lanternway.exe", "\\\\host\\share\\"},
      {"lanternway.exe", ""},
  };
  for (const auto& row : cases) {
    platform::SetProgramPath(row.programPath);
    EXPECT_EQ(support::ProgramFolder(), row.folder) << row.programPath;
  }
  platform::SetProgramPath(saved);
}

TEST(HostVersion, IsWhatWindowsReportsOfItself) {
  const platform::HostVersion version = platform::QueryHostVersion();
  EXPECT_EQ(version.platformId, 2u) << "the NT family";
  EXPECT_GE(version.majorVersion, 6u);
}

}  // namespace
