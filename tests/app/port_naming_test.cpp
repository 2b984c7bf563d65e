// Which file a port number opens: a link in the program's folder, then one in
// the user's port folder, then Lanternway's own port in the user's runtime
// folder (or a private one of the user's when there is none).
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/com_port.h"
#include "platform/program_path.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one case, and puts the old value back.
class ScopedVariable {
 public:
  // The old value is read before the change, so the destructor can put it back; when the variable
  // was unset, old_ stays empty and the destructor unsets it again. name_ keeps the caller's
  // pointer, so the name must outlive the object (string literals do).
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// kOwnPortWithoutRuntime also decides the environment: only for that value is XDG_RUNTIME_DIR left
// unset (see runtime below).
enum class Where { kProgramFolder, kHomeConfig, kXdgConfig, kOwnPort, kOwnPortWithoutRuntime };

struct NamingCase {
  const char* name;
  bool inProgramFolder;  // a link COM3 there
  bool inUserFolder;     // a link COM3 in the user's port folder
  // The user-folder link then points at scratch_/unplugged, which is never created; it only
  // matters when inUserFolder is set.
  bool danglingUserLink;
  const char* xdgConfigHome;  // relative to the scratch folder; null: unset; "=..." verbatim
  Where expected;
};

class PortNamingTest : public ::testing::TestWithParam<NamingCase> {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps concurrent test processes apart, and remove_all clears
    // whatever a crashed run with the same pid left.
    scratch_ = fs::temp_directory_path() / ("lanternway-ports-" + std::to_string(getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "program");
    // The expected kProgramFolder path is scratch_/program/COM3, so the program's folder is taken
    // as the folder of this path.
    platform::SetProgramPath((scratch_ / "program" / "lanternway").string());
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
};

TEST_P(PortNamingTest, OpensTheFirstNameThatExists) {
  const NamingCase& row = GetParam();
  std::optional<std::string> xdg;
  if (row.xdgConfigHome != nullptr) {
    // "xdg" becomes scratch_/xdg, while "=relative/config" is used as the relative path
    // relative/config.
    xdg = row.xdgConfigHome[0] == '=' ? std::string(row.xdgConfigHome + 1)
                                      : (scratch_ / row.xdgConfigHome).string();
  }
  const ScopedVariable home("HOME", (scratch_ / "home").string());
  const ScopedVariable config("XDG_CONFIG_HOME", xdg);
  const bool runtime = row.expected != Where::kOwnPortWithoutRuntime;
  fs::create_directories(scratch_ / "run");
  // The runtime folder is created as the owner's own (mode 0700) in every row, even when
  // XDG_RUNTIME_DIR will not point at it.
  fs::permissions(scratch_ / "run", fs::perms::owner_all);
  fs::create_directories(scratch_ / "tmp");
  // TMPDIR points into scratch in every row, so the fallback private folder, when used, is
  // scratch_/tmp/lanternway-<uid>.
  const ScopedVariable temporary("TMPDIR", (scratch_ / "tmp").string());
  const ScopedVariable runtimeDir(
      "XDG_RUNTIME_DIR", runtime ? std::optional((scratch_ / "run").string()) : std::nullopt);

  const fs::path userFolder =
      (xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : scratch_ / "home" / ".config") /
      "lanternway";
  const fs::path device = scratch_ / "device";
  // The device is a one-byte regular file; links only need a target that exists.
  std::ofstream(device).put('\n');
  if (row.inProgramFolder) fs::create_symlink(device, scratch_ / "program" / "COM3");
  if (row.inUserFolder) {
    fs::create_directories(userFolder);
    // In the dangling row the link's target is missing, yet the row still expects kHomeConfig: the
    // link's presence counts, not its target.
    fs::create_symlink(row.danglingUserLink ? scratch_ / "unplugged" : device, userFolder / "COM3");
  }

  const std::string expected = [&]() -> std::string {
    switch (row.expected) {
      case Where::kProgramFolder:
        return (scratch_ / "program" / "COM3").string();
      case Where::kHomeConfig:
        return (scratch_ / "home" / ".config" / "lanternway" / "COM3").string();
      case Where::kXdgConfig:
        return (fs::path(*xdg) / "lanternway" / "COM3").string();
      case Where::kOwnPort:
        return (scratch_ / "run" / "lanternway" / "COM3").string();
      case Where::kOwnPortWithoutRuntime:
        // Breaking out falls through to the private fallback folder named after the user id.
        break;
    }
    return (scratch_ / "tmp" / ("lanternway-" + std::to_string(getuid())) / "COM3").string();
  }();
  EXPECT_EQ(app::ComPort::DevicePath(3), expected);
}

// Each instance is named after row.name, so those names must stay unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortNamingTest,
    ::testing::Values(
        NamingCase{"ProgramFolderFirst", true, true, false, nullptr, Where::kProgramFolder},
        NamingCase{"UserFolderWhenTheProgramsHasNone", false, true, false, nullptr,
                   Where::kHomeConfig},
        NamingCase{"AnUnpluggedAdaptersLinkStillCounts", false, true, true, nullptr,
                   Where::kHomeConfig},
        NamingCase{"XdgConfigHomeWhenSet", false, true, false, "xdg", Where::kXdgConfig},
        NamingCase{"ARelativeXdgConfigHomeIsIgnored", false, true, false, "=relative/config",
                   Where::kHomeConfig},
        NamingCase{"OwnPortWhenNoLinkExists", false, false, false, nullptr, Where::kOwnPort},
        NamingCase{"OwnPortInAPrivateFolderWithoutARuntimeFolder", false, false, false, nullptr,
                   Where::kOwnPortWithoutRuntime}),
    [](const ::testing::TestParamInfo<NamingCase>& row) { return std::string(row.param.name); });

}  // namespace
