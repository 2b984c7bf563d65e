// How the program finds its own file on POSIX hosts, however it was started,
// and the folder rule it takes.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_rules.h"
#include "platform/program_path.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, FollowsThePosixRule) {
  for (const std::string path : {"/opt/lanternway/lanternway", "C:\\lanternway.exe", "a:b/x"}) {
    EXPECT_EQ(platform::ProgramFolderOf(path), platform::PosixFolderOf(path, PATH_MAX)) << path;
  }
}

// One way of starting the program. "{root}" stands for the folder that holds
// the layout: real/lanternway, the program file; bin/lanternway, a link to it
// by its full path; rel/lanternway, a link by a relative path; linked, a link
// to the folder real.
struct StartCase {
  const char* name;
  std::string file;       // what is run, from the working folder
  std::string argument0;  // what the program is told it was started as
  std::string workingFolder;
  std::string searchPath;  // PATH, when the shell found the program there
};

void PrintTo(const StartCase& row, std::ostream* out) {
  *out << row.name;
}

std::string WithRoot(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
    text.replace(at, 6, root);
  }
  return text;
}

class ProgramStartTest : public ::testing::TestWithParam<StartCase> {
 protected:
  // A layout of its own for each test: suites run side by side.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("lanternway-start-" + std::string(GetParam().name));
    fs::remove_all(root_);
    fs::create_directories(root_ / "real");
    root_ = fs::canonical(root_);
    fs::copy_file(REPORT_PROGRAM_FOLDER, root_ / "real" / "lanternway");
    fs::permissions(root_ / "real" / "lanternway", fs::perms::owner_all);
    fs::create_directories(root_ / "bin");
    fs::create_symlink(root_ / "real" / "lanternway", root_ / "bin" / "lanternway");
    fs::create_directories(root_ / "rel");
    fs::create_symlink(fs::path("..") / "real" / "lanternway", root_ / "rel" / "lanternway");
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the row's start with `option` and returns what the program printed.
  std::string Report(const StartCase& row, const char* option) const {
    const std::string root = root_.string();
    const std::string file = WithRoot(row.file, root);
    const std::string workingFolder = WithRoot(row.workingFolder, root);
    std::string argument0 = WithRoot(row.argument0, root);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (row.searchPath.empty() || std::string_view(*entry).substr(0, 5) != "PATH=") {
        environment.emplace_back(*entry);
      }
    }
    if (!row.searchPath.empty()) {
      environment.push_back("PATH=" + WithRoot(row.searchPath, root));
    }
    std::vector<char*> arguments{argument0.data()};
    std::string optionText = option != nullptr ? option : "";
    if (option != nullptr) arguments.push_back(optionText.data());
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (std::string& variable : environment) variables.push_back(variable.data());
    variables.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return "(no pipe)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, file.c_str(), &actions, nullptr, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string printed;
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) {
      printed.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    if (spawned != 0) return "(not started)";
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? printed : "(failed)";
  }

  fs::path root_;
};

TEST_P(ProgramStartTest, FindsTheFolderOfTheProgramFileItself) {
  const std::string expected = (root_ / "real").string() + "/";
  EXPECT_EQ(Report(GetParam(), nullptr), expected) << "from the running executable";
  EXPECT_EQ(Report(GetParam(), "--from-argument"), expected) << "from argument 0 alone";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ProgramStartTest,
    ::testing::Values(
        StartCase{"fullPath", "{root}/real/lanternway", "{root}/real/lanternway", "/", ""},
        StartCase{"fullPathThroughLink", "{root}/bin/lanternway", "{root}/bin/lanternway", "/", ""},
        StartCase{"relativePathThroughLink", "bin/lanternway", "bin/lanternway", "{root}", ""},
        StartCase{"linkWithARelativeTarget", "rel/lanternway", "rel/lanternway", "{root}", ""},
        StartCase{"linkedFolder", "{root}/linked/lanternway", "{root}/linked/lanternway", "/", ""},
        StartCase{"relativePathThroughLinkedFolder", "../linked/lanternway", "../linked/lanternway",
                  "{root}/bin", ""},
        StartCase{"bareNameThroughLinkOnSearchPath", "{root}/bin/lanternway", "lanternway", "/",
                  "/nonexistent:{root}/bin"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
