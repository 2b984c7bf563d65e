/*
 * Checks that support::ClassifyHost maps each host version, given as platform id, major and minor,
 * to its class number, and that support::HostOsClass gives the same class while
 * platform::testing::FakeHostVersion stands in for the host. A separate test fixes the class of
 * the host that runs the suite. The GuardedMessageDlg tests go through a recording dialog double:
 * the text, kind, buttons and help context must reach the dialog and its answer must come back; a
 * dialog that cannot be shown gives kResultCancel, and an exception of any other type leaves the
 * call.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <string>

#include "platform/testing/doubles.h"
#include "support/host_os.h"
#include "support/message_dialog.h"

namespace {

using platform::HostVersion;

// One row of the table: the name shown in test listings, the version triple, and the class both
// functions must give for it.
struct HostCase {
  const char* name;
  HostVersion version;
  int hostClass;
};

// Names the row in test listings.
void PrintTo(const HostCase& row, std::ostream* out) {
  *out << row.name;
}

class HostClassTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostClassTest, Classifies) {
  EXPECT_EQ(support::ClassifyHost(GetParam().version), GetParam().hostClass);
  // The fake is made only after the direct check, so ClassifyHost is checked on the row's value
  // alone and HostOsClass is checked only while the fake lives, which is until the end of the
  // test.
  platform::testing::FakeHostVersion host(GetParam().version);
  EXPECT_EQ(support::HostOsClass(), GetParam().hostClass);
}

// Some rows pin boundaries: {1, 4, 20} is a 9x minor that no named row has and falls to 8, like
// unknown platforms; {1, 7, 10} gives 2, like {1, 4, 10}, so on platform 1 the major is not looked
// at; {2, 5, 3} and any NT major from 6 upwards also give 8.
INSTANTIATE_TEST_SUITE_P(
    Versions, HostClassTest,
    ::testing::Values(HostCase{"win32s", {0, 3, 11}, 0}, HostCase{"win95", {1, 4, 0}, 1},
                      HostCase{"win98", {1, 4, 10}, 2}, HostCase{"winMe", {1, 4, 90}, 3},
                      HostCase{"nineXOtherMinor", {1, 4, 20}, 8},
                      HostCase{"nineXMajorIgnored", {1, 7, 10}, 2},
                      HostCase{"nt351", {2, 3, 51}, 4}, HostCase{"nt4", {2, 4, 0}, 4},
                      HostCase{"win2000", {2, 5, 0}, 6}, HostCase{"xp", {2, 5, 1}, 5},
                      HostCase{"server2003", {2, 5, 2}, 7}, HostCase{"fiveThree", {2, 5, 3}, 8},
                      HostCase{"vista", {2, 6, 0}, 8}, HostCase{"ten", {2, 10, 0}, 8},
                      HostCase{"posix", {platform::kPosixPlatformId, 4, 19}, 8},
                      HostCase{"unknownPlatform", {99, 1, 0}, 8}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HostChecks, ThisHostAlwaysLoadsDriverLibraries) {
  // Whatever the kernel release, a POSIX host is never one of the classes
  // that load no driver library; nor is any Windows release this builds for.
  EXPECT_EQ(support::HostOsClass(), 8);
}

TEST(GuardedMessageDlg, PassesTheDialogAndItsResult) {
  platform::testing::RecordingDialog dialog;
  dialog.answers = {platform::kResultYes};
  EXPECT_EQ(support::GuardedMessageDlg("Sure?", platform::DialogKind::kConfirmation,
                                       platform::kButtonYes | platform::kButtonNo, 7),
            platform::kResultYes);
  ASSERT_EQ(dialog.shown.size(), 1u);
  EXPECT_EQ(dialog.shown[0].text, "Sure?");
  EXPECT_EQ(dialog.shown[0].kind, platform::DialogKind::kConfirmation);
  EXPECT_EQ(dialog.shown[0].buttons, platform::kButtonYes | platform::kButtonNo);
  EXPECT_EQ(dialog.shown[0].helpContext, 7);
}

TEST(GuardedMessageDlg, ADialogThatCannotBeShownGivesCancel) {
  platform::testing::RecordingDialog dialog;
  // kThrow makes the double fail as a dialog that cannot be shown; the guard answers kResultCancel
  // in its place.
  dialog.answers = {platform::testing::RecordingDialog::kThrow};
  EXPECT_EQ(support::GuardedMessageDlg("x", platform::DialogKind::kError, platform::kButtonOk, 0),
            platform::kResultCancel);
}

TEST(GuardedMessageDlg, OtherExceptionsReachTheCaller) {
  // Throws an exception type other than the platform's own, installed through the dialog seam for
  // the scope of this test, to show that the guard lets such exceptions through.
  struct Throwing final : platform::MessageDialog {
    std::uint16_t Show(const std::string&, platform::DialogKind, platform::DialogButtons,
                       std::int32_t) override {
      throw std::logic_error("not a platform error");
    }
  } throwing;
  platform::ScopedOverride<platform::MessageDialog> scope(platform::MessageDialogSeam(), throwing);
  EXPECT_THROW(
      support::GuardedMessageDlg("x", platform::DialogKind::kError, platform::kButtonOk, 0),
      std::logic_error);
}

}  // namespace
