/*
 * Drives the simulated debugger library through its exported entry points: each test scripts
 * ports, counts and open results through DebuggerSim, calls the entry points bound in api_, and
 * checks their answers and the call log the simulation keeps. The fixture loads the library from a
 * fresh program folder, builds the DebuggerSim on that handle and binds the entry points; teardown
 * destroys the DebuggerSim before unloading. The six port-handling entry points are tested one by
 * one, the rest together through DEBUGGER_ENTRY_POINTS, and a last test checks what each build
 * variant exports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "recovery/debugger_api.h"
#include "tests/support/debugger_sim.h"

namespace {

namespace fs = std::filesystem;
using debugger_testing::BindEntryPoints;
using debugger_testing::DebuggerSim;
using debugger_testing::EntryPointNames;
using debugger_testing::EntryPoints;
using debugger_testing::SimBuild;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder of the test's own, apart from other runs of the same test.
fs::path TestFolder() {
  // A random number and the suite and test names keep concurrent runs apart; callers clear the
  // folder before use.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::path(::testing::TempDir()) /
         ("lanternway-" + std::to_string(std::random_device{}()) + "-" +
          std::string(test->test_suite_name()) + "-" + test->name());
}

// A program folder with the complete build in it, loaded by path.
class DebuggerSimTest : public ::testing::Test {
 protected:
  // sim_ is an optional so it can be built on the handle after loading, and destroyed in TearDown
  // before the library is closed.
  void SetUp() override {
    folder_ = TestFolder();
    fs::remove_all(folder_);
    library_ = platform::OpenLibrary(debugger_testing::PlaceDebuggerLibrary(folder_).string());
    ASSERT_NE(library_, nullptr);
    sim_.emplace(library_);
    api_ = BindEntryPoints(library_);
    ASSERT_THAT(api_.missing, IsEmpty());
  }
  void TearDown() override {
    sim_.reset();
    platform::CloseLibrary(library_);
    fs::remove_all(folder_);
  }

  const DebuggerSim& Sim() const { return *sim_; }

  fs::path folder_;
  platform::LibraryHandle library_ = nullptr;
  std::optional<DebuggerSim> sim_;
  EntryPoints api_;
};

TEST_F(DebuggerSimTest, EnumeratesTheScriptedPortsOfTypeThree) {
  Sim().AddPort("Tessaro debug probe (DEMO) bus 1 device 7");
  Sim().AddPort("(KESTRA) bus 1 device 9", false);

  EXPECT_EQ(api_.reenumerate_all_port_types(), 0);
  EXPECT_EQ(api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 2u);
  // The count stays 2 when asked again, other types including -1 have none, and a port of 0, one
  // past the count, negative or of another type gives an empty string, never null.
  EXPECT_EQ(api_.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB), 2u);
  for (std::int32_t type : {0, 1, 2, 4, -1}) {
    EXPECT_EQ(api_.get_enumerated_number_of_ports(type), 0u) << "type " << type;
  }
  EXPECT_STREQ(api_.get_port_descriptor(3, 1), "Tessaro debug probe (DEMO) bus 1 device 7");
  EXPECT_STREQ(api_.get_port_descriptor(3, 2), "(KESTRA) bus 1 device 9");

  struct Outside {
    std::int32_t type;
    std::int32_t port;
  };
  for (const Outside outside : {Outside{3, 0}, Outside{3, 3}, Outside{3, -1}, Outside{2, 1}}) {
    const char* descriptor = api_.get_port_descriptor(outside.type, outside.port);
    ASSERT_NE(descriptor, nullptr) << outside.type << "," << outside.port;
    EXPECT_STREQ(descriptor, "") << outside.type << "," << outside.port;
  }
}

// Ports are visible without a re-enumeration, and the pointer for port 1 stays the same after a
// hundred more are added, so earlier descriptors do not move; Reset clears the ports.
TEST_F(DebuggerSimTest, ADescriptorStaysPutUntilTheReset) {
  Sim().AddPort("first (DEMO)");
  const char* first = api_.get_port_descriptor(3, 1);
  for (int more = 0; more < 100; ++more) Sim().AddPort("another port " + std::to_string(more));
  EXPECT_EQ(api_.get_port_descriptor(3, 1), first);
  EXPECT_STREQ(first, "first (DEMO)");

  Sim().Reset();
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 0u);
  EXPECT_STREQ(api_.get_port_descriptor(3, 1), "");
}

// The first type 3 count after each re-enumeration is 0 and every later one 258; a type 1 query
// does not use up the first count, and 258 lies past one byte's range.
TEST_F(DebuggerSimTest, TheFirstAndLaterCountsAreScripted) {
  Sim().AddPort("one (DEMO)");
  Sim().SetPortCounts(0, 256 + 2);

  api_.reenumerate_all_port_types();
  EXPECT_EQ(api_.get_enumerated_number_of_ports(1), 0u) << "another type is no count of type 3";
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 0u);
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 258u);
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 258u);

  api_.reenumerate_all_port_types();
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 0u) << "a re-enumeration starts again";
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 258u);

  Sim().Reset();
  Sim().AddPort("one (DEMO)");
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 1u) << "the reset forgets the script";
}

// OpenPort gives the 1-based number of the open port, or 0 for none. Port 1 is scripted to refuse;
// a failed open leaves the open port as it was, and reset answers 0 only while one is open.
TEST_F(DebuggerSimTest, OpenResetAndCloseFollowTheScript) {
  Sim().AddPort("refuses (DEMO)", false);
  Sim().AddPort("opens (DEMO)", true);

  EXPECT_EQ(api_.reset_hardware_interface(), -1) << "no port is open";
  EXPECT_EQ(api_.close_port(), -1);
  EXPECT_EQ(api_.open_port(3, 1), 0);
  EXPECT_EQ(api_.open_port(2, 2), 0) << "only type 3 has ports";
  EXPECT_EQ(Sim().OpenPort(), 0);
  EXPECT_EQ(api_.reset_hardware_interface(), -1);

  EXPECT_NE(api_.open_port(3, 2), 0);
  EXPECT_EQ(Sim().OpenPort(), 2);
  EXPECT_EQ(api_.open_port(3, 3), 0) << "past the last port";
  EXPECT_EQ(Sim().OpenPort(), 2) << "a failed open leaves the open port open";
  EXPECT_EQ(api_.reset_hardware_interface(), 0);
  EXPECT_EQ(api_.reset_hardware_interface(), 0) << "the port stays open after a reset";
  EXPECT_EQ(api_.close_port(), 0);
  EXPECT_EQ(Sim().OpenPort(), 0);
  EXPECT_EQ(api_.reset_hardware_interface(), -1);
  EXPECT_EQ(api_.close_port(), -1);
}

// Each call is logged as its name with arguments in parentheses, comma-separated without spaces,
// failed calls too; ClearCalls empties the log but keeps the ports.
TEST_F(DebuggerSimTest, RecordsEachCallInOrderUntilCleared) {
  Sim().AddPort("a (DEMO)");
  Sim().AddPort("b (VOSKAR)");

  api_.reenumerate_all_port_types();
  api_.get_enumerated_number_of_ports(3);
  api_.get_enumerated_number_of_ports(3);
  api_.get_port_descriptor(3, 2);
  api_.open_port(3, 1);
  api_.reset_hardware_interface();
  api_.close_port();
  api_.reset_hardware_interface();
  EXPECT_THAT(
      Sim().Calls(),
      ElementsAre("reenumerate_all_port_types()", "get_enumerated_number_of_ports(3)",
                  "get_enumerated_number_of_ports(3)", "get_port_descriptor(3,2)", "open_port(3,1)",
                  "reset_hardware_interface()", "close_port()", "reset_hardware_interface()"));

  Sim().ClearCalls();
  EXPECT_THAT(Sim().Calls(), IsEmpty());
  EXPECT_EQ(Sim().OpenPort(), 0);
  api_.get_port_descriptor(3, 1);
  EXPECT_THAT(Sim().Calls(), ElementsAre("get_port_descriptor(3,1)"));
  EXPECT_STREQ(api_.get_port_descriptor(3, 1), "a (DEMO)") << "clearing keeps the ports";
}

// Signed numbers keep their sign, 0xFFFFFFFF prints as 4294967295, strings are quoted, a null
// pointer is written null and any other ptr; the caller's buffer is left untouched.
TEST_F(DebuggerSimTest, RecordsArgumentsAsPassed) {
  std::uint8_t block[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  api_.set_bdm_shift_speed(-3);
  api_.write_data_long(0xFFFFFFFFu, 1);
  api_.load_bin_file("image.bin", 16);
  api_.load_srec_file(nullptr);
  api_.get_data_block(0x20, block, 4);
  api_.special_features(7, nullptr);
  EXPECT_THAT(Sim().Calls(), ElementsAre("set_bdm_shift_speed(-3)", "write_data_long(4294967295,1)",
                                         "load_bin_file(\"image.bin\",16)", "load_srec_file(null)",
                                         "get_data_block(32,ptr,4)", "special_features(7,null)"));
  EXPECT_THAT(block, ElementsAre(0xAA, 0xAA, 0xAA, 0xAA)) << "nothing is read from a probe";
}

// Calls an entry point with every argument zero or null; returns its answer
// and the record the call should leave.
template <class Result, class... Parameters>
Result CallWithZeros(Result (*entry)(Parameters...), const char* name, std::string& expected) {
  std::string list;
  ((list += list.empty() ? "" : ",", list += std::is_pointer_v<Parameters> ? "null" : "0"), ...);
  expected = std::string(name) + "(" + list + ")";
  return entry(Parameters{}...);
}

// The not-supported answer depends on the return type: a pointer must be a non-null empty string,
// a signed number DEBUGGER_NOT_SUPPORTED, an unsigned number 0.
template <class Result>
void ExpectNotSupported(Result answer, const char* name) {
  if constexpr (std::is_pointer_v<Result>) {
    ASSERT_NE(answer, nullptr) << name;
    EXPECT_STREQ(answer, "") << name;
  } else if constexpr (std::is_signed_v<Result>) {
    EXPECT_EQ(answer, DEBUGGER_NOT_SUPPORTED) << name;
  } else {
    EXPECT_EQ(answer, 0u) << name;
  }
}

TEST_F(DebuggerSimTest, TheOtherFiftyOneAnswerNotSupportedAndAreRecorded) {
  Sim().AddPort("opens (DEMO)");
  // These six have their own tests and are skipped below.
  const std::vector<std::string> programs = {
      "reenumerate_all_port_types", "get_enumerated_number_of_ports",
      "get_port_descriptor",        "open_port",
      "reset_hardware_interface",   "close_port"};
  int others = 0;
// DEBUGGER_ENTRY_POINTS applies this macro to each entry point with its name and types; for each
// one not skipped, the log is cleared, the entry point called with zeros, and the log must then
// hold exactly that call.
#define LANTERNWAY_CHECK_OTHER(name, result, parameters, ...)                 \
  if (std::find(programs.begin(), programs.end(), #name) == programs.end()) { \
    ++others;                                                                 \
    Sim().ClearCalls();                                                       \
    std::string expected;                                                     \
    ExpectNotSupported(CallWithZeros(api_.name, #name, expected), #name);     \
    EXPECT_THAT(Sim().Calls(), ElementsAre(expected));                        \
  }
  DEBUGGER_ENTRY_POINTS(LANTERNWAY_CHECK_OTHER)
#undef LANTERNWAY_CHECK_OTHER
  EXPECT_EQ(others, 51);
  // None of those calls may open a port or disturb the scripted one, which still counts as one.
  EXPECT_EQ(Sim().OpenPort(), 0) << "none of them opens a port";
  EXPECT_EQ(api_.get_enumerated_number_of_ports(3), 1u);
}

TEST(DebuggerSimBuilds, EachExportsExactlyItsEntryPoints) {
  struct Case {
    SimBuild build;
    const char* label;
    std::vector<std::string> missing;
  };
  // Each build lacks a known set of exports, none, all, only special_features or only
  // get_enumerated_number_of_ports, and BindEntryPoints must name exactly those as missing.
  const Case cases[] = {
      {SimBuild::kComplete, "complete", {}},
      {SimBuild::kNoEntryPoints, "none", EntryPointNames()},
      {SimBuild::kNoSpecialFeatures, "no special_features", {"special_features"}},
      {SimBuild::kNoEarlyName, "no early name", {"get_enumerated_number_of_ports"}},
  };
  ASSERT_EQ(EntryPointNames().size(), std::size_t{DEBUGGER_ENTRY_POINT_COUNT});
  const fs::path base = TestFolder();
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = base / std::to_string(folder++);
    fs::remove_all(root);
    platform::LibraryHandle library =
        platform::OpenLibrary(debugger_testing::PlaceDebuggerLibrary(root, c.build).string());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(BindEntryPoints(library).missing, c.missing);
    // The DebuggerSim is built and destroyed at once; construction must not throw whatever entry
    // points the build lacks.
    EXPECT_NO_THROW(DebuggerSim{library}) << "every build has the script";
    platform::CloseLibrary(library);
  }
  fs::remove_all(base);
}

}  // namespace
