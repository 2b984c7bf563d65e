/*
 * Checks how the USB driver library is found and bound: which file names are tried and in what
 * order, what a bound library exposes, and that an unbound one leaves every wrapped call inert.
 * Each fixture test gets an empty program folder named after the test, with the program path
 * pointing inside it, and uses Place to put fixture libraries there under the names the search
 * tries. A RecordingLibraries double records every open and close during a test, and a
 * FakeHostVersion set to 2.10.0 makes the host new enough to search. The parameterised suites feed
 * files the loader cannot use and program paths that yield no usable folder.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "tests/support/host_process.h"
#include "usb/driver_library.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::FakeHostVersion;
using platform::testing::RecordingLibraries;

// A program folder of its own for each test, with the fixture libraries laid
// out under the names the search uses.
class DriverLibraryTest : public ::testing::Test {
 protected:
  // The folder is named after the running test, and anything left there by an earlier run is
  // removed, so no test finds another test's libraries.
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("lanternway-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    savedProgramPath_ = platform::ProgramPath();
    // The program path names a file inside the folder, so the folder-relative names the search
    // builds come out as folder_/name, the same strings InFolder returns.
    platform::SetProgramPath((folder_ / "lanternway").string());
  }
  void TearDown() override {
    // The library is unloaded before the folder is removed, so no library loaded from this folder
    // stays bound into the next test.
    usb::UnloadDriverLibrary();
    // Cleared so each test starts with an empty libraryPath; OldHostClassesLoadNothing checks that
    // it stays empty when nothing is tried.
    usb::TheDriverLibrary().libraryPath.clear();
    platform::SetProgramPath(savedProgramPath_);
    fs::remove_all(folder_);
  }

  std::string Place(const char* fixture, const char* name) {
    // overwrite_existing lets a test place a file under a name that already holds one.
    fs::copy_file(fixture, folder_ / name, fs::copy_options::overwrite_existing);
    return (folder_ / name).string();
  }
  std::string InFolder(const char* name) const { return (folder_ / name).string(); }

  // Checks that every wrapper returns its fallback without reaching a library: Stat2Str gives
  // null, the USB calls give the statuses expected here, and ThreadStart leaves the handle null.
  static void ExpectInert() {
    KitDriverHandle driver = 0;
    // 77 is a marker: if WDU_Transfer reached a library, it could overwrite this count, and the
    // check below would fail.
    std::uint32_t transferred = 77;
    std::uint8_t buffer[8] = {};
    KitThreadHandle thread = nullptr;
    EXPECT_EQ(usb::Stat2Str(0), nullptr);
    EXPECT_EQ(usb::WDU_Init(&driver, nullptr, 1, nullptr, 1), 0x1234BEEFu);
    usb::WDU_Uninit(driver);
    EXPECT_EQ(usb::WDU_SetInterface(1, 1, 0), 0u);
    EXPECT_EQ(usb::WDU_ResetPipe(1, 0x83), 0u);
    EXPECT_EQ(usb::WDU_Transfer(1, 1, 0, 0, buffer, 8, &transferred, buffer, 1000), 0u);
    EXPECT_EQ(transferred, 77u) << "nothing was called";
    EXPECT_EQ(usb::WDU_HaltTransfer(1, 0x83), 0u);
    EXPECT_EQ(usb::ThreadStart(&thread, nullptr, nullptr), 0u);
    EXPECT_EQ(thread, nullptr);
    usb::ThreadWait(thread);
  }

  fs::path folder_;
  std::string savedProgramPath_;
  // One fake host for the whole fixture; OldHostClassesLoadNothing changes its version field in
  // place.
  FakeHostVersion host_{{2, 10, 0}};
};

TEST_F(DriverLibraryTest, NothingBindsAfterAllFourNamesAreTried) {
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  // The search order is: manager name in the program folder, then the bare manager name, then the
  // kit name in the program folder, then the bare kit name.
  EXPECT_EQ(loader.opened, (std::vector<std::string>{InFolder("QVUSBMGR.DLL"), "QVUSBMGR.DLL",
                                                     InFolder("WDAPI900.DLL"), "WDAPI900.DLL"}));
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
  // Even when nothing binds, libraryPath keeps the last name that was tried.
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, "WDAPI900.DLL");
  ExpectInert();
}

TEST_F(DriverLibraryTest, TheManagerLibraryInTheProgramFolderBindsFirst) {
  const std::string manager = Place(KIT_FIXTURE_FULL, "QVUSBMGR.DLL");
  Place(KIT_FIXTURE_FULL, "WDAPI900.DLL");
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  // A complete manager library in the program folder ends the search after a single open, so the
  // kit library placed beside it is never opened.
  EXPECT_EQ(loader.opened, std::vector<std::string>{manager});
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, manager);
  // Calls now reach the library.
  EXPECT_STREQ(usb::Stat2Str(0), "kit fixture");
  KitDriverHandle driver = 0;
  EXPECT_EQ(usb::WDU_Init(&driver, nullptr, 1, nullptr, 1), 0u);
  // A kit library of another maker lacks our one name more: bound all the
  // same, and it tells of no device it could not open.
  KitStatus reason = KIT_FAILED;
  EXPECT_EQ(usb::KitUnopenedDevices(driver, &reason), 0u);
  EXPECT_EQ(reason, KIT_SUCCESS);
}

TEST_F(DriverLibraryTest, AnIncompleteManagerLibraryGivesWayToTheKitLibrary) {
  Place(KIT_FIXTURE_LACKING, "QVUSBMGR.DLL");
  const std::string kit = Place(KIT_FIXTURE_FULL, "WDAPI900.DLL");
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  // The manager name is tried in both forms and rejected before the kit name in the folder binds;
  // the bare kit name is never reached.
  EXPECT_EQ(loader.opened,
            (std::vector<std::string>{InFolder("QVUSBMGR.DLL"), "QVUSBMGR.DLL", kit}));
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, kit);
  EXPECT_EQ(loader.closeCount, 1) << "the incomplete library was released, not leaked";
}

TEST_F(DriverLibraryTest, BindingAgainReleasesTheBoundLibraryFirst) {
  Place(KIT_FIXTURE_FULL, "QVUSBMGR.DLL");
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  usb::BindDriverLibrary();
  // The second bind opens again and closes the first handle, so two opens and one close; the
  // unload that follows makes two closes.
  EXPECT_EQ(loader.openCount, 2);
  EXPECT_EQ(loader.closeCount, 1);
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  usb::UnloadDriverLibrary();
  EXPECT_EQ(loader.closeCount, 2);
  ExpectInert();
}

TEST_F(DriverLibraryTest, OldHostClassesLoadNothing) {
  Place(KIT_FIXTURE_FULL, "QVUSBMGR.DLL");
  // With the fixture's 2.10.0 and the search-path tests' 2.6.1 binding, these three older versions
  // open nothing; 2.10.0 passes only because the versions compare as numbers, where 10 is above 4.
  for (const platform::HostVersion version :
       {platform::HostVersion{0, 3, 1}, platform::HostVersion{1, 4, 0},
        platform::HostVersion{2, 4, 0}}) {
    host_.version = version;
    RecordingLibraries loader;
    usb::BindDriverLibrary();
    EXPECT_TRUE(loader.opened.empty());
    EXPECT_EQ(usb::TheDriverLibrary().libraryPath, "");
    ExpectInert();
  }
}

TEST_F(DriverLibraryTest, AMissingEarlyNameStillResolvesTheLaterOnes) {
  const std::string lacking = Place(KIT_FIXTURE_LACKING, "QVUSBMGR.DLL");
  // This load fails as a whole, yet the checks below show that the names the lacking fixture does
  // export were still resolved; only EventRegister stays null.
  EXPECT_FALSE(usb::LoadDriverLibrary(lacking));
  const usb::DriverLibrary& library = usb::TheDriverLibrary();
  EXPECT_FALSE(library.bound);
  EXPECT_NE(library.Stat2Str.load(), nullptr);
  EXPECT_EQ(library.EventRegister.load(), nullptr);
  EXPECT_NE(library.EventUnregister.load(), nullptr);
  EXPECT_NE(library.WDU_Init.load(), nullptr);
  EXPECT_NE(library.FreeDllPtr.load(), nullptr);
  // Resolved pointers alone do not make calls reach the library while it is unbound.
  ExpectInert();
  usb::UnloadDriverLibrary();
  // Unloading clears the resolved pointers as well as the handle.
  EXPECT_EQ(library.WDU_Init.load(), nullptr);
  EXPECT_EQ(library.handle, nullptr);
}

// A file under a library's name that no library is loaded from; `make` is
// false where the host has no such kind of file.
struct BadFile {
  // Row name, used both as the test-name suffix and in failure listings.
  const char* name;
  bool (*make)(const fs::path& path);
  // The error LastLibraryError must report after the failed load.
  std::int32_t errorCode;
};

// Names the row in test listings.
void PrintTo(const BadFile& row, std::ostream* out) {
  *out << row.name;
}

class DriverLibraryBadFileTest : public DriverLibraryTest,
                                 public ::testing::WithParamInterface<BadFile> {};

// Each row builds its file under the manager's name; the load must fail at once with the row's
// error code and leave nothing bound.
TEST_P(DriverLibraryBadFileTest, IsLeftUnboundWithoutWaiting) {
  const fs::path path = folder_ / "QVUSBMGR.DLL";
  if (!GetParam().make(path)) GTEST_SKIP() << "no such kind of file here";
  bool loaded = true;
  // WaitedOnFifo runs the load and reports whether it blocked on the file as a FIFO.
  const bool waited = lanternway::testing::WaitedOnFifo(
      path, [&] { loaded = usb::LoadDriverLibrary(path.string()); });
  EXPECT_FALSE(waited) << "the load waited on a FIFO for a writer";
  EXPECT_FALSE(loaded);
  EXPECT_EQ(platform::LastLibraryError(), GetParam().errorCode);
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(usb::TheDriverLibrary().handle, nullptr);
  ExpectInert();
}

// Uses the error_code form, so a host that cannot make links yields false and the row is skipped
// instead of throwing.
bool LinkTo(const fs::path& path, const fs::path& target) {
  std::error_code failed;
  fs::create_symlink(target, path, failed);
  return !failed;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DriverLibraryBadFileTest,
    ::testing::Values(
        BadFile{"missing", [](const fs::path&) { return true; }, platform::kErrorModuleNotFound},
        BadFile{"notASharedObject",
                [](const fs::path& p) {
                  // Text content, so the file exists but has no valid library format.
                  std::ofstream(p) << "MZ this is not a library\n";
                  return true;
                },
                platform::kErrorBadFormat},
        BadFile{"emptyFile",
                [](const fs::path& p) {
                  // Creating the stream and dropping it at once leaves a zero-byte file.
                  std::ofstream{p};
                  return true;
                },
                platform::kErrorBadFormat},
        BadFile{"loadTimeCodeThrows",
                [](const fs::path& p) { return fs::copy_file(KIT_FIXTURE_THROWING, p); },
                platform::kErrorInitFailed},
        BadFile{"folder", [](const fs::path& p) { return fs::create_directory(p); },
                lanternway::testing::FolderLoadError()},
        BadFile{"fifo", [](const fs::path& p) { return lanternway::testing::MakeFifo(p); },
                platform::kErrorBadFormat},
        BadFile{"linkToAFifo",
                [](const fs::path& p) {
                  // The FIFO sits beside the library name under its own name, and the library name
                  // is a link to it, so opening the link would open the FIFO.
                  const fs::path fifo = p.parent_path() / "fifo";
                  return lanternway::testing::MakeFifo(fifo) && LinkTo(p, fifo);
                },
                platform::kErrorBadFormat},
        BadFile{"device",
                [](const fs::path& p) {
                  // NullDevice may be empty on a host without such a device, which returns false
                  // and skips the row.
                  const auto device = lanternway::testing::NullDevice();
                  return device && LinkTo(p, *device);
                },
                platform::kErrorBadFormat},
        BadFile{"socket", [](const fs::path& p) { return lanternway::testing::MakeSocket(p); },
                platform::kErrorBadFormat}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DriverLibraryTest, AManagerLibraryWhoseLoadTimeCodeThrowsGivesWayToTheKitLibrary) {
  Place(KIT_FIXTURE_THROWING, "QVUSBMGR.DLL");
  const std::string kit = Place(KIT_FIXTURE_FULL, "WDAPI900.DLL");
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  // The throwing manager library fails in both forms before the kit library in the folder binds.
  EXPECT_EQ(loader.opened,
            (std::vector<std::string>{InFolder("QVUSBMGR.DLL"), "QVUSBMGR.DLL", kit}));
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, kit);
}

// A thread of the program's own that keeps the loader busy while libraries
// are loaded: no trial may be stuck on a loader lock that thread held, and
// none may leave the throwing library to be loaded in the program itself.
TEST_F(DriverLibraryTest, LoadTimeCodeThatThrowsFailsTheLoadWhileAnotherThreadLoadsLibraries) {
  // The busy thread opens and closes the complete kit library while the main thread loads the
  // throwing one.
  const std::string throwing = Place(KIT_FIXTURE_THROWING, "QVUSBMGR.DLL");
  const std::string full = Place(KIT_FIXTURE_FULL, "WDAPI900.DLL");
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load()) {
      platform::CloseLibrary(platform::OpenLibrary(full));
    }
  });
  // Thirty loads widen the overlap with the busy thread; each one must fail with the init-failed
  // code.
  for (int load = 0; load < 30; ++load) {
    SCOPED_TRACE(load);
    EXPECT_FALSE(usb::LoadDriverLibrary(throwing));
    EXPECT_EQ(platform::LastLibraryError(), platform::kErrorInitFailed);
  }
  done.store(true);
  busy.join();
}

TEST_F(DriverLibraryTest, AFifoUnderTheManagersNameIsPassedWithoutWaiting) {
  const fs::path fifo = folder_ / "QVUSBMGR.DLL";
  if (!lanternway::testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFOs here";
  const std::string kit = Place(KIT_FIXTURE_FULL, "WDAPI900.DLL");
  // The FIFO under the manager's name is tried and passed over without blocking, and the search
  // goes on to bind the kit library in the folder.
  EXPECT_FALSE(lanternway::testing::WaitedOnFifo(fifo, [] { usb::BindDriverLibrary(); }));
  EXPECT_EQ(usb::TheDriverLibrary().libraryPath, kit);
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
}

struct UnusableFolder {
  const char* name;
  // Builds the program path from a folder that holds both libraries.
  std::string (*programPath)(const fs::path& folder);
};

void PrintTo(const UnusableFolder& row, std::ostream* out) {
  *out << row.name;
}

class DriverLibraryUnusableFolderTest : public DriverLibraryTest,
                                        public ::testing::WithParamInterface<UnusableFolder> {};

TEST_P(DriverLibraryUnusableFolderTest, SearchesBareNamesOnly) {
  // A shorter form of the folder holds both libraries, which must not be taken
  // for it.
  const fs::path ancestor = folder_ / "x";
  fs::create_directories(ancestor);
  fs::copy_file(KIT_FIXTURE_FULL, ancestor / "QVUSBMGR.DLL");
  fs::copy_file(KIT_FIXTURE_FULL, ancestor / "WDAPI900.DLL");
  // The program path is unusable as a folder, yet a shortened form of it names `ancestor`.
  platform::SetProgramPath(GetParam().programPath(ancestor));
  RecordingLibraries loader;
  usb::BindDriverLibrary();
  // With no usable program folder, only the two bare names are tried, so both folder-relative
  // tries drop out of the order.
  EXPECT_EQ(loader.opened, (std::vector<std::string>{"QVUSBMGR.DLL", "WDAPI900.DLL"}));
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
  // Neither copy in `ancestor` may have been loaded by any route.
  EXPECT_FALSE(lanternway::testing::LibraryIsLoaded(ancestor / "QVUSBMGR.DLL"));
  EXPECT_FALSE(lanternway::testing::LibraryIsLoaded(ancestor / "WDAPI900.DLL"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DriverLibraryUnusableFolderTest,
    ::testing::Values(UnusableFolder{"none",
                                     [](const fs::path&) { return std::string("lanternway"); }},
                      UnusableFolder{"nulInItsName",
                                     [](const fs::path& ancestor) {
                                       // The length 13 keeps the NUL and the 12 characters after
                                       // it; a path cut at the NUL reads ".../x" and would name
                                       // `ancestor`.
                                       return ancestor.string() + std::string("\0y/lanternway", 13);
                                     }},
                      // Windows would name `ancestor` if it cut the path at character 255.
                      UnusableFolder{"tooLongForTheHost",
                                     [](const fs::path& ancestor) {
                                       return lanternway::testing::ProgramPathTooLongToName(
                                           ancestor);
                                     }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
