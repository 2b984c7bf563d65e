// The folder rules of each family of hosts, checked on every host; how the
// program finds its own file is checked per host (program_start_*_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>

#include "platform/folder_rules.h"

namespace {

// The longest path Linux opens, its terminating NUL included.
constexpr std::size_t kLinuxPathMax = 4096;

// A path and the folder expected from it; an empty folder means the rule yields none.
struct FolderCase {
  const char* name;
  std::string path;
  std::string folder;
};

// Names the row in test listings.
void PrintTo(const FolderCase& row, std::ostream* out) {
  *out << row.name;
}

// Gives each generated test its row's name.
std::string RowName(const ::testing::TestParamInfo<FolderCase>& row) {
  return row.param.name;
}

// A folder of `length` characters, its trailing '/' included.
std::string FolderOfLength(std::size_t length) {
  // Starts at "/" and appends runs of up to 100 'f' each closed by '/'. Each step adds min(101,
  // remaining) characters, so any length of 1 or more is met exactly. For example, 203 gives 1 +
  // 101 + 101 characters; a length of 0 still gives "/".
  std::string folder = "/";
  while (folder.size() < length) {
    // The -1 keeps room for the closing '/'; when one character remains, the run is empty and only
    // '/' is added.
    folder += std::string(std::min<std::size_t>(100, length - folder.size() - 1), 'f') + "/";
  }
  return folder;
}

class PosixFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PosixFolderTest, EndsInExactlyOneSlash) {
  // The limit counts the NUL, so a 4095-character folder is kept and a 4096-character one yields
  // "" (rows longestFolder and folderBeyondPathMax).
  EXPECT_EQ(platform::PosixFolderOf(GetParam().path, kLinuxPathMax), GetParam().folder);
}

// 1 + 200 + 1 + 58 + 1 = 261 characters, past 255, which the POSIX rule still accepts.
const std::string kLongFolder = "/" + std::string(200, 'a') + "/" + std::string(58, 'b') + "/";

// Runs of '/' collapse to one, a NUL anywhere yields no folder, colons and backslashes are
// ordinary characters, and a path with no '/' yields "".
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
                      FolderCase{"longestFolder", FolderOfLength(kLinuxPathMax - 1) + "lw",
                                 FolderOfLength(kLinuxPathMax - 1)},
                      FolderCase{"folderBeyondPathMax", FolderOfLength(kLinuxPathMax) + "lw", ""}),
    RowName);

class WindowsFolderTest : public ::testing::TestWithParam<FolderCase> {};

// No limit is passed. The rows show a cap of 255 characters: "C:\" + 251 'a' + "\" is 255 and
// kept, while one more 'a' yields "".
TEST_P(WindowsFolderTest, EndsInOneBackslash) {
  EXPECT_EQ(platform::WindowsFolderOf(GetParam().path), GetParam().folder);
}

// 3 + 200 + 1 = 204 characters; with 58 'b' and a backslash, the folder of
// folderAcrossCharacter255 is 263 long.
const std::string kLongWindowsFolder = "C:\\" + std::string(200, 'a') + "\\";

// Only backslashes separate, so "C:/tools/lanternway.exe" keeps just the drive as "C:\", a
// drive-relative name also gets "C:\", and a POSIX path yields "".
INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsFolderTest,
    ::testing::Values(
        FolderCase{"deep", "C:\\Program Files\\Lanternway\\lanternway.exe",
                   "C:\\Program Files\\Lanternway\\"},
        FolderCase{"driveRoot", "C:\\lanternway.exe", "C:\\"},
        FolderCase{"driveRelative", "C:lanternway.exe", "C:\\"},
        FolderCase{"rootOfTheCurrentDrive", "\\lanternway.exe", "\\"},
        FolderCase{"share", "\\\\host\\share\\lanternway.exe", "\\\\host\\share\\"},
        FolderCase{"longPathPrefix", "\\\\?\\C:\\tools\\lanternway.exe", "\\\\?\\C:\\tools\\"},
        FolderCase{"relative", "tools\\lanternway.exe", "tools\\"},
        // A backslash is added to folders longer than two characters only.
        FolderCase{"twoCharacterFolder", "ab\\lanternway.exe", "ab"},
        FolderCase{"trailingBackslash", "C:\\tools\\", "C:\\tools\\"},
        FolderCase{"doubledBackslash", "D:\\tools\\\\lanternway.exe", "D:\\tools\\"},
        FolderCase{"tripledBackslash", "D:\\tools\\\\\\lanternway.exe", "D:\\tools\\"},
        FolderCase{"doubledAfterTheDrive", "C:\\\\lanternway.exe", "C:\\"},
        FolderCase{"slashesAreNoSeparators", "C:/tools/lanternway.exe", "C:\\"},
        FolderCase{"posixPath", "/opt/lanternway/lanternway", ""},
        FolderCase{"noSeparator", "lanternway.exe", ""}, FolderCase{"empty", "", ""},
        FolderCase{"longestFolder", "C:\\" + std::string(251, 'a') + "\\lw.exe",
                   "C:\\" + std::string(251, 'a') + "\\"},
        FolderCase{"folderBeyond255Characters", "C:\\" + std::string(252, 'a') + "\\lw.exe", ""},
        // Cut at character 255, the path would name the folder's parent.
        FolderCase{"folderAcrossCharacter255", kLongWindowsFolder + std::string(58, 'b') + "\\prog",
                   ""},
        FolderCase{"nul", std::string("C:\\a\0b\\lanternway.exe", 21), ""}),
    RowName);

}  // namespace
