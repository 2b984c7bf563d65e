// Lanternway's own port: the pty pair it makes when no link names the port,
// with terminals that open and close its terminal end as users do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/com_port.h"
#include "platform/program_path.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Eventually;

// A terminal program's hold on the port: the link opened as they open it.
class Terminal {
 public:
  explicit Terminal(const std::string& path)
      : handle_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Terminal() {
    if (handle_ >= 0) close(handle_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool IsOpen() const { return handle_ >= 0; }
  std::string Read() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(handle_, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  }
  void Write(const std::string& text) {
    ASSERT_EQ(write(handle_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int handle_;
};

class OwnPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("lanternway-own-" + std::to_string(getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "program");
    fs::create_directories(scratch_ / "run");
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    platform::SetProgramPath((scratch_ / "program" / "lanternway").string());
    Set("HOME", (scratch_ / "home").string());
    Set("XDG_CONFIG_HOME", std::nullopt);
    Set("XDG_RUNTIME_DIR", (scratch_ / "run").string());
    port_.SetComNumber(8);
    port_.SetBaud(115200);
  }
  void TearDown() override {
    port_.SetOpen(false);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(scratch_);
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::string Link() const { return (scratch_ / "run" / "lanternway" / "COM8").string(); }

  // One tick of the pump's target-to-terminal half: what fits goes, then the
  // tick ends.
  void Send(const std::string& text) {
    for (const char c : text) {
      ASSERT_GT(port_.WriteRoom(), 0u);
      port_.PutChar(static_cast<std::uint8_t>(c));
    }
    port_.DrainDone();
  }
  // Ticks until the terminal saw `expected`, sending it again each tick until
  // the port noticed the terminal: a terminal sees what is sent once it is
  // there.
  bool ArrivesOnceNoticed(Terminal& terminal, const std::string& expected) {
    std::string seen;
    return Eventually([&] {
             if (seen.empty()) Send(expected);
             port_.DrainDone();
             seen += terminal.Read();
             return seen.size() >= expected.size();
           }) &&
           seen.ends_with(expected);
  }
  std::string Received() {
    std::string got;
    Eventually([&] {
      while (port_.CharReady()) got += static_cast<char>(port_.GetChar());
      port_.DrainDone();
      return !got.empty();
    });
    return got;
  }

  fs::path scratch_;
  std::map<std::string, std::optional<std::string>> saved_;
  app::ComPort port_;
};

TEST_F(OwnPortTest, AnyTerminalReachesTheRunThroughOneLinkThatCloseRemoves) {
  port_.SetOpen(true);
  ASSERT_TRUE(port_.Open());
  EXPECT_EQ(port_.DeviceName(), Link());
  EXPECT_TRUE(fs::is_symlink(Link()));
  EXPECT_EQ(fs::read_symlink(Link()).string(), port_.TerminalPath());
  EXPECT_TRUE(port_.TerminalPath().starts_with("/dev/pts/")) << port_.TerminalPath();
  EXPECT_EQ(fs::status(scratch_ / "run" / "lanternway").permissions() & fs::perms::all,
            fs::perms::owner_all);

  Terminal terminal(Link());
  ASSERT_TRUE(terminal.IsOpen());
  EXPECT_TRUE(ArrivesOnceNoticed(terminal, "target says hello\r\n"));
  terminal.Write("typed");
  EXPECT_EQ(Received(), "typed");

  port_.SetOpen(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
  EXPECT_EQ(port_.TerminalPath(), "");
}

// Terminals come and go; the run never notices, and a terminal that comes
// sees live output only: neither what was sent while nobody listened, nor
// what the last terminal left unread.
TEST_F(OwnPortTest, TerminalsComeAndGoWithoutBacklog) {
  port_.SetOpen(true);
  ASSERT_TRUE(port_.Open());
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    Send("while nobody listens ");
    {
      Terminal terminal(Link());
      ASSERT_TRUE(terminal.IsOpen());
      const std::string live = "live " + std::to_string(cycle) + " ";
      ASSERT_TRUE(ArrivesOnceNoticed(terminal, live));
      // Left unread when the terminal closes.
      Send("unread " + std::to_string(cycle) + " ");
    }
    ASSERT_TRUE(port_.Open());
    port_.DrainDone();
  }
  Terminal last(Link());
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    Send("fresh");
    seen += last.Read();
    return !seen.empty();
  }));
  EXPECT_EQ(seen.find("unread"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("nobody"), std::string::npos) << seen;
  EXPECT_TRUE(port_.Open());
}

TEST_F(OwnPortTest, ASecondInstanceIsRefusedAndAKilledOnesLinkIsReplaced) {
  port_.SetOpen(true);
  ASSERT_TRUE(port_.Open());
  app::ComPort second;
  second.SetComNumber(8);
  EXPECT_THROW(second.SetOpen(true), app::ComPortError);
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(fs::read_symlink(Link()).string(), port_.TerminalPath()) << "left alone";
  port_.SetOpen(false);

  // What an instance that was killed leaves: its link, to a pair that is gone,
  // and its lock file, which nobody holds.
  fs::create_symlink("/dev/pts/lanternway-gone", Link());
  second.SetOpen(true);
  ASSERT_TRUE(second.Open());
  EXPECT_EQ(fs::read_symlink(Link()).string(), second.TerminalPath());
  second.SetOpen(false);
}

TEST_F(OwnPortTest, WithoutARuntimeFolderAPrivateFolderOfTheUsersOwnServes) {
  Set("XDG_RUNTIME_DIR", std::nullopt);
  Set("TMPDIR", (scratch_ / "tmp").string());
  fs::create_directories(scratch_ / "tmp");
  const fs::path folder = scratch_ / "tmp" / ("lanternway-" + std::to_string(getuid()));
  port_.SetOpen(true);
  ASSERT_TRUE(port_.Open());
  EXPECT_EQ(port_.DeviceName(), (folder / "COM8").string());
  EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  port_.SetOpen(false);

  // A folder that others may write in, or a link, is refused.
  Set("XDG_RUNTIME_DIR", (scratch_ / "open").string());
  fs::create_directories(scratch_ / "open" / "lanternway");
  fs::permissions(scratch_ / "open" / "lanternway", fs::perms::all);
  EXPECT_THROW(port_.SetOpen(true), app::ComPortError);
  Set("XDG_RUNTIME_DIR", (scratch_ / "linked").string());
  fs::create_directories(scratch_ / "linked");
  fs::create_directory_symlink(scratch_ / "run", scratch_ / "linked" / "lanternway");
  EXPECT_THROW(port_.SetOpen(true), app::ComPortError);
  EXPECT_FALSE(port_.Open());
}

}  // namespace
