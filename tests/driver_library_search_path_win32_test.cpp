// Runs in a current folder that holds a complete kit library under the
// manager's bare name. PATH names another folder that holds one under that
// name, and a folder added to the loader's search holds one under the kit's
// own bare name: a bare name binds from the loader's search, never from the
// current folder or PATH.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "usb/driver_library.h"

namespace {

namespace fs = std::filesystem;

TEST(DriverLibrarySearchPath, ABareNameBindsFromTheLoadersSearchNeverFromTheCurrentFolderOrPath) {
  ASSERT_TRUE(fs::exists("QVUSBMGR.DLL")) << "the current folder holds a library";
  const fs::path onPath = fs::absolute(LANTERNWAY_PATH_DIR);
  ASSERT_TRUE(fs::exists(onPath / "QVUSBMGR.DLL")) << "a folder on PATH holds a library";
  ASSERT_NE(SetEnvironmentVariableA("PATH", (".;" + onPath.string()).c_str()), 0);
  const std::wstring searched = fs::absolute(LANTERNWAY_SEARCH_DIR).wstring();
  ASSERT_NE(AddDllDirectory(searched.c_str()), nullptr);

  const auto folder = fs::path(::testing::TempDir()) / "lanternway-empty-folder";
  fs::create_directories(folder);
  platform::SetProgramPath((folder / "lanternway.exe").string());
  platform::testing::FakeHostVersion host({2, 6, 1});
  platform::testing::RecordingLibraries loader;

  usb::BindDriverLibrary();

  EXPECT_EQ(loader.opened.size(), 4u);
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, "WDAPI900.DLL");
  EXPECT_STREQ(usb::Stat2Str(0), "kit fixture");
  usb::UnloadDriverLibrary();

  EXPECT_EQ(platform::OpenLibrary("QVUSBMGR.DLL"), nullptr);
  EXPECT_EQ(platform::LastLibraryError(), platform::kErrorModuleNotFound);
}

}  // namespace
