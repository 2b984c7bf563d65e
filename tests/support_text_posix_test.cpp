// The text helpers that follow the host: POSIX hosts.
#include <gtest/gtest.h>

#include <string>

#include "platform/host_version.h"
#include "platform/program_path.h"
#include "support/text.h"

namespace {

// In the C locale only ASCII letters change case, so bytes above 127 come back unchanged.
TEST(HostTextHelpers, UpCaseCharFollowsTheCLocale) {
  EXPECT_EQ(support::UpCaseChar('\xE9'), '\xE9');
  EXPECT_EQ(support::UpCaseChar('\xFF'), '\xFF');
}

// ProgramFolder keeps the program path up to and including its last slash, and gives an empty text
// when the path has no slash. The real path is saved and put back so that later tests see it.
TEST(HostTextHelpers, ProgramFolderFollowsTheProgramPath) {
  const std::string saved = platform::ProgramPath();
  const struct {
    const char* programPath;
    const char* folder;
  } cases[] = {
      {"/usr/lib/lanternway/lanternway", "/usr/lib/lanternway/"},
      {"/lanternway", "/"},
      {"lanternway", ""},
  };
  for (const auto& row : cases) {
    platform::SetProgramPath(row.programPath);
    EXPECT_EQ(support::ProgramFolder(), row.folder) << row.programPath;
  }
  platform::SetProgramPath(saved);
}

TEST(HostVersion, IsThePosixPlatformWithTheKernelsRelease) {
  const platform::HostVersion version = platform::QueryHostVersion();
  EXPECT_EQ(version.platformId, platform::kPosixPlatformId);
  // A release above 0 shows that a real number was read, whatever the kernel is.
  EXPECT_GT(version.majorVersion, 0u);
}

}  // namespace
