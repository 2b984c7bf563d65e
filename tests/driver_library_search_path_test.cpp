// Runs with a folder on the loader's search path that holds a complete kit
// library under its bare name.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "usb/driver_library.h"

namespace {

TEST(DriverLibrarySearchPath, ABareNameBindsThroughTheHostLoader) {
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
}

}  // namespace
