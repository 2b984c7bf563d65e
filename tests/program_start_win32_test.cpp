// How the program finds its own file on Windows, however it was started, and
// the folder rule it takes.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/folder_rules.h"
#include "platform/program_path.h"

namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, FollowsTheWindowsRule) {
  for (const std::string path : {"C:\\Lanternway\\lanternway.exe", "/opt/lanternway", "C:x.exe"}) {
    EXPECT_EQ(platform::ProgramFolderOf(path), platform::WindowsFolderOf(path)) << path;
  }
}

// One way of starting the program. "{root}" stands for the folder that holds
// the layout: real\lanternway.exe, the program file, and bin, an empty folder.
struct StartCase {
  const char* name;
  std::string commandName;  // how the command line names the program
  std::string workingFolder;
  std::string searchPath;  // PATH, when the program is to be found there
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

// Sets an environment variable for the scope, for this process and the
// processes it starts.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    char old[32767];
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    if (length > 0 && length < sizeof old) previous_ = std::string(old, length);
    SetEnvironmentVariableA(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableA(name_, previous_ ? previous_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class ProgramStartTest : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    root_ = fs::absolute(fs::path(::testing::TempDir()) /
                         ("lanternway-start-" + std::string(GetParam().name)));
    root_.make_preferred();
    fs::remove_all(root_);
    fs::create_directories(root_ / "real");
    fs::create_directories(root_ / "bin");
    fs::copy_file(REPORT_PROGRAM_FOLDER, root_ / "real" / "lanternway.exe");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts the program as the row says, with `option`, and returns what it
  // printed.
  std::string Report(const StartCase& row, const char* option) const {
    const std::string root = root_.string();
    std::string commandLine = "\"" + WithRoot(row.commandName, root) + "\"";
    if (option != nullptr) commandLine += std::string(" ") + option;
    const std::string workingFolder = WithRoot(row.workingFolder, root);
    std::optional<ScopedVariable> path;
    if (!row.searchPath.empty()) path.emplace("PATH", WithRoot(row.searchPath, root));
    // A relative name is found from the starting process's current folder, as
    // the command prompt's in which the user typed it.
    const fs::path previousFolder = fs::current_path();
    fs::current_path(workingFolder);

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (CreatePipe(&reader, &writer, &inherited, 0) == 0) return "(no pipe)";
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, workingFolder.c_str(), &startup, &process);
    CloseHandle(writer);
    fs::current_path(previousFolder);
    std::string printed;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
      printed.append(buffer, got);
    }
    CloseHandle(reader);
    if (started == 0) return "(not started)";
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode == 0 ? printed : "(failed)";
  }

  fs::path root_;
};

TEST_P(ProgramStartTest, FindsTheFolderOfTheProgramFileItself) {
  const std::string expected = (root_ / "real").string() + "\\";
  EXPECT_EQ(Report(GetParam(), nullptr), expected) << "from the running program file";
  EXPECT_EQ(Report(GetParam(), "--from-argument"), expected) << "from argument 0 alone";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ProgramStartTest,
    ::testing::Values(StartCase{"fullPath", "{root}\\real\\lanternway.exe", "{root}", ""},
                      StartCase{"relativePath", "real\\lanternway.exe", "{root}", ""},
                      StartCase{"relativePathThroughParent", "..\\real\\lanternway.exe",
                                "{root}\\bin", ""},
                      StartCase{"bareNameInTheCurrentFolder", "lanternway.exe", "{root}\\real", ""},
                      StartCase{"bareNameOnSearchPath", "lanternway", "{root}\\bin",
                                "C:\\nonexistent;{root}\\real"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
