// Where the program finds its own folder: the folder rules of each family of
// hosts.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/folder_rules.h"
#include "platform/program_path.h"

namespace {

struct FolderCase {
  const char* name;
  std::string path;
  std::string folder;
};

// Names the row in test listings.
void PrintTo(const FolderCase& row, std::ostream* out) {
  *out << row.name;
}

std::string RowName(const ::testing::TestParamInfo<FolderCase>& row) {
  return row.param.name;
}

// A folder of `length` characters, its trailing '/' included.
std::string FolderOfLength(std::size_t length) {
  std::string folder = "/";
  while (folder.size() < length) {
    folder += std::string(std::min<std::size_t>(100, length - folder.size() - 1), 'f') + "/";
  }
  return folder;
}

class PosixFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PosixFolderTest, IsThisHostsProgramFolder) {
  EXPECT_EQ(platform::ProgramFolderOf(GetParam().path), GetParam().folder);
}

const std::string kLongFolder = "/" + std::string(200, 'a') + "/" + std::string(58, 'b') + "/";

INSTANTIATE_TEST_SUITE_P(
    Paths, PosixFolderTest,
    ::testing::Values(FolderCase{"deep", "/opt/lanternway/lanternway", "/opt/lanternway/"},
                      FolderCase{"root", "/lanternway", "/"},
                      FolderCase{"doubledRoot", "//lanternway", "/"},
                      FolderCase{"noSeparator", "lanternway", ""}, FolderCase{"empty", "", ""},
                      FolderCase{"relative", "./lanternway", "./"},
                      FolderCase{"oneCharacterRelative", "a/lanternway", "a/"},
                      FolderCase{"trailingSeparator", "/opt/x/", "/opt/x/"},
                      FolderCase{"doubledSeparator", "/opt//lanternway", "/opt/"},
                      FolderCase{"tripledSeparator", "/opt///lanternway", "/opt/"},
                      FolderCase{"colonInFolder", "/opt/a:b/lanternway", "/opt/a:b/"},
                      FolderCase{"colonInName", "/opt/x/lw:1", "/opt/x/"},
                      FolderCase{"driveLikeName", "C:lanternway", ""},
                      FolderCase{"backslashInName", "/opt/a\\b/lw", "/opt/a\\b/"},
                      FolderCase{"beyond255Characters", kLongFolder + "lanternway", kLongFolder},
                      FolderCase{"nulInFolder", std::string("/opt/a\0b/lanternway", 19), ""},
                      FolderCase{"nulInName", std::string("/opt/x/lw\0y", 11), ""},
                      FolderCase{"longestFolder", FolderOfLength(PATH_MAX - 1) + "lw",
                                 FolderOfLength(PATH_MAX - 1)},
                      FolderCase{"folderBeyondPathMax", FolderOfLength(PATH_MAX) + "lw", ""}),
    RowName);

class WindowsFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WindowsFolderTest, EndsInExactlyOneSeparator) {
  EXPECT_EQ(platform::WindowsFolderOf(GetParam().path), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsFolderTest,
    ::testing::Values(FolderCase{"deep", "/opt/lanternway/lanternway", "/opt/lanternway/"},
                      FolderCase{"root", "/lanternway", "/"},
                      FolderCase{"noSeparator", "lanternway", ""}, FolderCase{"empty", "", ""},
                      FolderCase{"relative", "./lanternway", "./"},
                      FolderCase{"twoCharacterFolder", "/a/lanternway", "/a/"},
                      FolderCase{"oneCharacterRelative", "a/lanternway", "a/"},
                      FolderCase{"driveRoot", "C:/lanternway", "C:/"},
                      FolderCase{"driveRelative", "C:lanternway", "C:/"},
                      FolderCase{"trailingSeparator", "/opt/x/", "/opt/x/"},
                      FolderCase{"doubledSeparator", "/opt//lanternway", "/opt/"},
                      FolderCase{"backslashes", "C:\\Program Files\\Lanternway\\lanternway.exe",
                                 "C:\\Program Files\\Lanternway\\"},
                      FolderCase{"backslashDriveRoot", "C:\\lanternway.exe", "C:\\"},
                      FolderCase{"doubledBackslash", "D:\\tools\\\\lanternway.exe", "D:\\tools\\"},
                      FolderCase{"share", "\\\\host\\share\\lanternway.exe", "\\\\host\\share\\"},
                      // The separator at position 260 lies beyond the first 255 characters,
                      // so the folder ends at the last separator within them.
                      FolderCase{"onlyTheFirst255Characters", kLongFolder + "prog",
                                 "/" + std::string(200, 'a') + "/"},
                      FolderCase{"nul", std::string("C:\\a\0b\\lanternway.exe", 21), ""}),
    RowName);

}  // namespace
