// The debugger library binding and the hardware-interface reset, with the
// simulated debugger library laid out in a program folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "recovery/debugger_library.h"
#include "recovery/hardware_reset.h"
#include "support/trace_log.h"
#include "tests/support/debugger_sim.h"
#include "tests/support/host_process.h"
#include "usb/driver_library.h"

namespace {

namespace fs = std::filesystem;
using debugger_testing::DebuggerSim;
using debugger_testing::SimBuild;
using platform::testing::RecordingDialog;
using platform::testing::RecordingLibraries;

// Discards each trace line, so the trace-depth test can drive the trace without printing anything.
void IgnoreLine(const char*) {}

// Each test gets a fresh folder named after the test. The program path is pointed at a file inside
// it, and the driver library is copied in and bound there. TearDown releases the debugger library,
// the driver library and the held simulator handle before it restores the path and removes the
// folder, so nothing in the folder is still held when it goes.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("recovery-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Restored in TearDown, so the next test starts with the program path it had before.
    saved_ = platform::ProgramPath();
    platform::SetProgramPath((folder_ / "lanternway").string());
    // The driver library must be bound before each test: the reset tests expect it released first
    // and bound again from this folder last.
    fs::copy_file(KIT_FIXTURE_FULL, folder_ / "QVUSBMGR.DLL");
    usb::BindDriverLibrary();
    ASSERT_TRUE(usb::TheDriverLibrary().bound);
  }
  void TearDown() override {
    recovery::Do_Unload_Library();
    usb::UnloadDriverLibrary();
    if (simHandle_ != nullptr) platform::CloseLibrary(simHandle_);
    platform::SetProgramPath(saved_);
    fs::remove_all(folder_);
  }

  // Lays out a build as fwrefreshunit.dll and holds it loaded, so that its
  // script and record outlive the program's own load and release.
  DebuggerSim Place(SimBuild build = SimBuild::kComplete) { return PlaceIn(folder_, build); }
  // Releases the program's own load and this fixture's handle before replacing the file. It then
  // opens the new copy and keeps that handle in simHandle_, so the DebuggerSim built on it reads a
  // library the program's unload does not release.
  DebuggerSim PlaceIn(const fs::path& folder, SimBuild build = SimBuild::kComplete) {
    // A library still mapped must not be overwritten in place.
    recovery::Do_Unload_Library();
    if (simHandle_ != nullptr) platform::CloseLibrary(simHandle_);
    fs::remove(folder / "fwrefreshunit.dll");
    const fs::path copy = debugger_testing::PlaceDebuggerLibrary(folder, build);
    simHandle_ = platform::OpenLibrary(copy.string());
    EXPECT_NE(simHandle_, nullptr);
    return DebuggerSim(simHandle_);
  }
  // The file Place lays out, which the tests hand to Do_Load_Library and compare against what the
  // loader opened.
  std::string LibraryPath() const { return (folder_ / "fwrefreshunit.dll").string(); }

  fs::path folder_;
  std::string saved_;
  platform::LibraryHandle simHandle_ = nullptr;
  platform::testing::FakeHostVersion host_{{2, 10, 0}};
  // Records every dialog shown during the test; the tests read its shown entries for text, kind,
  // buttons and help context.
  RecordingDialog dialogs_;
};

// With no entry points, loading fails and one error dialog is shown per name, in EntryPointNames
// order, each reading "not assigned(127)". The size is asserted before the loop so indexing shown
// cannot run past it.
TEST_F(RecoveryTest, ALibraryWithoutEntryPointsWarnsOfEachNameInOrder) {
  Place(SimBuild::kNoEntryPoints);
  EXPECT_FALSE(recovery::Do_Load_Library(LibraryPath()));
  const std::vector<std::string> names = debugger_testing::EntryPointNames();
  ASSERT_EQ(dialogs_.shown.size(), 57u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(dialogs_.shown[i].text, "DLL Load Warning : " + names[i] + " not assigned(127).");
    EXPECT_EQ(dialogs_.shown[i].kind, platform::DialogKind::kError);
    EXPECT_EQ(dialogs_.shown[i].buttons, platform::kButtonOk);
    EXPECT_EQ(dialogs_.shown[i].helpContext, 0);
  }
  // A binding failure leaves the file loaded but marks bindingOk false; only a later load or an
  // unload releases it.
  EXPECT_TRUE(recovery::TheDebuggerLibrary().loaded) << "it stays loaded";
  EXPECT_FALSE(recovery::TheDebuggerLibrary().bindingOk);
}

// A missing special_features still loads, with a single warning. The second half shows that
// another missing name makes the load fail, but resolving goes on past it: close_port is still
// set.
TEST_F(RecoveryTest, OnlySpecialFeaturesMayBeMissing) {
  Place(SimBuild::kNoSpecialFeatures);
  EXPECT_TRUE(recovery::Do_Load_Library(LibraryPath()));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, "DLL Load Warning : special_features not assigned(127).");

  // Another file name: a library once loaded may stay mapped under its name.
  dialogs_.shown.clear();
  fs::copy_file(debugger_testing::SimBuildFile(SimBuild::kNoEarlyName), folder_ / "early.dll");
  EXPECT_FALSE(recovery::Do_Load_Library((folder_ / "early.dll").string()));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text,
            "DLL Load Warning : get_enumerated_number_of_ports not assigned(127).");
  EXPECT_NE(recovery::TheDebuggerLibrary().close_port, nullptr) << "later names still resolve";
}

// A missing file is not an error worth a dialog: the load returns false, shows nothing and leaves
// nothing loaded.
TEST_F(RecoveryTest, APathThatNamesNoFileLoadsNothingAndSaysNothing) {
  EXPECT_FALSE(recovery::Do_Load_Library((folder_ / "absent.dll").string()));
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_FALSE(recovery::TheDebuggerLibrary().loaded);
}

// The second load releases the first library once, then clears every entry point, even ones the
// first library had filled and the second lacks.
TEST_F(RecoveryTest, LoadingAgainReleasesTheFirstAndKeepsNothingOfIt) {
  Place(SimBuild::kComplete);
  RecordingLibraries loader;
  ASSERT_TRUE(recovery::Do_Load_Library(LibraryPath()));
  EXPECT_NE(recovery::TheDebuggerLibrary().open_port, nullptr);
  fs::copy_file(debugger_testing::SimBuildFile(SimBuild::kNoEntryPoints), folder_ / "other.dll");
  EXPECT_FALSE(recovery::Do_Load_Library((folder_ / "other.dll").string()));
  EXPECT_EQ(loader.closeCount, 1);
  EXPECT_EQ(recovery::TheDebuggerLibrary().open_port, nullptr);
  EXPECT_EQ(recovery::TheDebuggerLibrary().set_bdm_shift_speed, nullptr);
}

// The trace depth must come back to where it was both when the file is absent and when it loads,
// so nested trace output keeps its indentation.
TEST_F(RecoveryTest, TheTraceDepthIsKeptWhetherOrNotTheFileLoads) {
  support::Trace().sink = IgnoreLine;
  const std::uint16_t depth = support::Trace().depth;
  recovery::Do_Load_Library((folder_ / "absent.dll").string());
  EXPECT_EQ(support::Trace().depth, depth);
  Place(SimBuild::kComplete);
  recovery::Do_Load_Library(LibraryPath());
  EXPECT_EQ(support::Trace().depth, depth);
  support::Trace().sink = nullptr;
}

// Port 1's name has "demo" only in lower case and is never opened. Port 2, added with false, is
// opened but does not open, so the search goes on. Port 3 opens and is reset, then closed, and
// port 4 is never looked at. Each call passes 3 as its first argument.
TEST_F(RecoveryTest, TheFirstMarkedPortThatOpensIsReset) {
  const DebuggerSim sim = Place();
  sim.AddPort("demo board (lower case)");
  sim.AddPort("Probe KESTRA", false);
  sim.AddPort("Tessaro DEMO probe");
  sim.AddPort("VOSKAR probe");
  RecordingLibraries loader;
  EXPECT_TRUE(recovery::ResetProbeHardware(false, "not shown"));
  EXPECT_EQ(sim.Calls(), (std::vector<std::string>{
                             "reenumerate_all_port_types()",
                             "get_enumerated_number_of_ports(3)",
                             "get_enumerated_number_of_ports(3)",
                             "get_port_descriptor(3,1)",
                             "get_port_descriptor(3,1)",
                             "get_port_descriptor(3,1)",
                             "get_port_descriptor(3,2)",
                             "get_port_descriptor(3,2)",
                             "open_port(3,2)",
                             "get_port_descriptor(3,3)",
                             "open_port(3,3)",
                             "reset_hardware_interface()",
                             "close_port()",
                         }));
  // The notice flag is false here, so no dialog appears even though the reset succeeded.
  EXPECT_TRUE(dialogs_.shown.empty());
  // The USB driver library was released first and bound again last; the
  // debugger library was released after the reset.
  ASSERT_GE(loader.opened.size(), 2u);
  EXPECT_EQ(loader.opened.front(), LibraryPath());
  EXPECT_EQ(loader.opened.back(), (folder_ / "QVUSBMGR.DLL").string());
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_FALSE(recovery::TheDebuggerLibrary().loaded);
}

// The notice text is shown once, as an information dialog with only an OK button, and only because
// the first argument is true.
TEST_F(RecoveryTest, TheNoticeIsShownOnlyWhenAsked) {
  const DebuggerSim sim = Place();
  sim.AddPort("KESTRA DEMO");
  EXPECT_TRUE(recovery::ResetProbeHardware(true, "Please re-plug."));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, "Please re-plug.");
  EXPECT_EQ(dialogs_.shown[0].kind, platform::DialogKind::kInformation);
  EXPECT_EQ(dialogs_.shown[0].buttons, platform::kButtonOk);
}

// A first count of 0 stops before any descriptor is read. The driver library is still bound again,
// and the debugger library is not released here.
TEST_F(RecoveryTest, NoPortsMeansNoDescriptorsAndFalse) {
  const DebuggerSim sim = Place();
  EXPECT_FALSE(recovery::ResetProbeHardware(true, "x"));
  EXPECT_EQ(sim.Calls(), (std::vector<std::string>{"reenumerate_all_port_types()",
                                                   "get_enumerated_number_of_ports(3)"}));
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_TRUE(recovery::TheDebuggerLibrary().loaded) << "kept until the next load";
}

// The second count is cut to its low eight bits. 258 is 0x102, which gives 2, so ports 1 and 2 are
// searched and port 2, named DEMO, is opened. 256 gives 0, so only the re-enumeration and the two
// count calls happen.
TEST_F(RecoveryTest, TheSecondCountIsTakenInItsLowEightBits) {
  const DebuggerSim sim = Place();
  sim.AddPort("nothing");
  sim.AddPort("DEMO");
  sim.AddPort("DEMO");
  sim.SetPortCounts(3, 256 + 2);
  EXPECT_TRUE(recovery::ResetProbeHardware(false, ""));
  const std::vector<std::string> calls = sim.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open_port(3,2)"), calls.end());
  sim.ClearCalls();
  sim.SetPortCounts(3, 256);
  EXPECT_FALSE(recovery::ResetProbeHardware(false, ""));
  EXPECT_EQ(sim.Calls().size(), 3u) << "a count of 0 ends the search";
}

// With no debugger library placed, the reset still releases the driver library once and binds it
// again, and shows no dialog even though a notice was asked for.
TEST_F(RecoveryTest, AnAbsentLibraryGivesFalseSilentlyAndRebindsTheDriverLibrary) {
  RecordingLibraries loader;
  EXPECT_FALSE(recovery::ResetProbeHardware(true, "x"));
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_TRUE(usb::TheDriverLibrary().bound);
  EXPECT_EQ(loader.closeCount, 1) << "the driver library was released first";
}

// The debugger library left loaded by a failed reset is released at the start of the next one,
// along with the driver library, giving two more closes.
TEST_F(RecoveryTest, AFailedRecoveryIsReleasedByTheNextOne) {
  Place();
  RecordingLibraries loader;
  EXPECT_FALSE(recovery::ResetProbeHardware(false, ""));
  EXPECT_TRUE(recovery::TheDebuggerLibrary().loaded);
  const int closes = loader.closeCount;
  EXPECT_FALSE(recovery::ResetProbeHardware(false, ""));
  // The driver library and the debugger library left from the first call.
  EXPECT_EQ(loader.closeCount, closes + 2);
}

// Each kind of file sits where the library is looked for. Loading must return false at once,
// without hanging open on a FIFO, load nothing and show no dialog.
TEST_F(RecoveryTest, AFileNoLibraryLoadsFromGivesFalseSilentlyWithoutWaiting) {
  struct Kind {
    const char* what;
    bool (*make)(const fs::path& path);
  };
  const Kind kinds[] = {
      {"load-time code that throws",
       [](const fs::path& p) { return fs::copy_file(KIT_FIXTURE_THROWING, p); }},
      {"a FIFO", [](const fs::path& p) { return lanternway::testing::MakeFifo(p); }},
      {"a folder", [](const fs::path& p) { return fs::create_directory(p); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // remove_all also clears the folder left by an earlier kind, so make starts from an empty
    // path.
    fs::remove_all(LibraryPath());
    if (!kind.make(LibraryPath())) continue;  // no such kind of file here
    bool loaded = true;
    EXPECT_FALSE(lanternway::testing::WaitedOnFifo(
        LibraryPath(), [&] { loaded = recovery::Do_Load_Library(LibraryPath()); }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(recovery::TheDebuggerLibrary().loaded);
    EXPECT_TRUE(dialogs_.shown.empty());
  }
}

// Copies of both libraries sit in an ancestor folder, where a shortened program path would point.
// Neither may be opened from there, so the driver library ends up unbound and the reset fails.
TEST_F(RecoveryTest, NeitherLibraryIsLoadedFromAnAncestorOfAFolderTooLongToName) {
  // Both libraries planted where a cut of the program's path would end.
  const fs::path ancestor = folder_ / "planted";
  fs::create_directories(ancestor);
  fs::copy_file(KIT_FIXTURE_FULL, ancestor / "QVUSBMGR.DLL");
  debugger_testing::PlaceDebuggerLibrary(ancestor);
  // Unbinding first means the bind below runs under the too-long program path rather than keeping
  // the earlier binding.
  usb::UnloadDriverLibrary();
  platform::SetProgramPath(lanternway::testing::ProgramPathTooLongToName(ancestor));
  RecordingLibraries loader;

  usb::BindDriverLibrary();
  EXPECT_FALSE(recovery::ResetProbeHardware(false, ""));

  for (const std::string& opened : loader.opened) {
    EXPECT_EQ(opened.find(ancestor.string()), std::string::npos) << opened;
  }
  EXPECT_FALSE(lanternway::testing::LibraryIsLoaded(ancestor / "QVUSBMGR.DLL"));
  EXPECT_FALSE(lanternway::testing::LibraryIsLoaded(ancestor / "fwrefreshunit.dll"));
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
}

TEST_F(RecoveryTest, WithoutAUsableProgramFolderNoDebuggerLibraryIsLoaded) {
  // No folder at all, and one whose name holds a NUL: neither is replaced by
  // the loader's search or by the part of the name before the NUL.
  for (const std::string& programPath :
       {std::string("lanternway"), (folder_ / "x").string() + std::string("\0y/lanternway", 13)}) {
    platform::SetProgramPath(programPath);
    RecordingLibraries loader;
    EXPECT_FALSE(recovery::ResetProbeHardware(false, ""));
    for (const std::string& opened : loader.opened) {
      EXPECT_EQ(opened.find("fwrefreshunit.dll"), std::string::npos) << opened;
    }
  }
}

}  // namespace
