// Runs in a current folder that holds a complete kit library under the
// manager's bare name, with a search path that starts with an empty element
// (which the host loader takes for the current folder) and then names a
// folder that holds a complete kit library under its own bare name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "usb/driver_library.h"

namespace {

TEST(DriverLibrarySearchPath, ABareNameBindsFromAFolderOnTheSearchPathNeverFromTheCurrentOne) {
  const char* searchPath = std::getenv("LD_LIBRARY_PATH");
  ASSERT_NE(searchPath, nullptr);
  ASSERT_EQ(searchPath[0], ':') << "the search path starts with an empty element";
  ASSERT_TRUE(std::filesystem::exists("QVUSBMGR.DLL")) << "the current folder holds a library";

  const auto folder = std::filesystem::path(::testing::TempDir()) / "lanternway-empty-folder";
  std::filesystem::create_directories(folder);
  platform::SetProgramPath((folder / "lanternway").string());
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
