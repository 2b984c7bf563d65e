/*
 * Measures CPU time and peak memory for this process and for child processes, and starts and
 * collects those children. ChildCpuSeconds walks /proc/<pid>/task and sums each live thread's
 * time. It prefers the thread's schedstat runtime in nanoseconds and falls back to the utime and
 * stime ticks of its stat line. PeakRssMb reads the VmHWM line of a status file. A pid from Spawn
 * should be passed to Reap, which waits for it or kills it, so no zombie is left behind.
 */
#include "bench/e2e/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// Example: {tv_sec 2, tv_usec 500000} gives 2.5.
double Seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// utime + stime of one task from its stat line, in clock ticks.
bool TaskTicks(const std::string& statPath, double& seconds) {
  std::ifstream file(statPath);
  std::string line;
  if (!std::getline(file, line)) return false;
  // The command name may hold spaces; the fields after it do not.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skipping ") " starts the stream at field 3, the state, so index 14 is utime and 15 is stime.
  // Example: with 100 ticks a second, utime 150 and stime 50 give 2.0 s.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
      return true;
    }
  }
  // The line ended before field 15.
  return false;
}

// Time on the CPU of one task, in nanoseconds, from its scheduler statistics.
bool TaskRuntime(const std::string& schedstatPath, double& seconds) {
  std::ifstream file(schedstatPath);
  unsigned long long nanoseconds = 0;
  // The first field of schedstat is the runtime in nanoseconds, so 2500000000 gives 2.5.
  if (!(file >> nanoseconds)) return false;
  seconds = static_cast<double>(nanoseconds) / 1e9;
  return true;
}

}  // namespace

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
  timespec value{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &value);
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) / 1e9;
}

double ChildCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  // -1 when the task folder cannot be opened, as when the process has been reaped.
  if (folder == nullptr) return -1;
  double total = 0;
  while (const dirent* entry = readdir(folder)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    double seconds = 0;
    // stat is read only when schedstat gives nothing. A thread that ends between readdir and the
    // read adds nothing to the total.
    if (TaskRuntime(task + "/schedstat", seconds) || TaskTicks(task + "/stat", seconds)) {
      total += seconds;
    }
  }
  closedir(folder);
  return total;
}

double PeakRssMb(pid_t pid) {
  // Not ru_maxrss: a child started by posix_spawn shares this process's memory
  // until it execs, and the kernel counts that as the child's peak.
  std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status"
                               : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // The value is in kB and strtod skips the padding, so "VmHWM:   20480 kB" gives 20.0 MB.
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  // NaN when the file cannot be read or has no VmHWM line.
  return std::numeric_limits<double>::quiet_NaN();
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> arguments;
  // posix_spawnp takes char* const[]. The pointers stay valid because argv outlives the call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen only in the child, replacing its fds 1 and 2.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno. Any nonzero
  // result maps to -1.
  const int failed = posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

bool Reap(pid_t pid, int signal, double timeoutSeconds) {
  if (pid <= 0) return false;
  if (signal != 0) kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Fails when pid is not a child of this process or was already reaped.
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      // The blocking wait after SIGKILL collects the child. A timeout reports false whatever the
      // exit was.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A clean exit, or death by exactly the signal that was sent, counts as success. Death by any
  // other signal does not.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
         (signal != 0 && WIFSIGNALED(status) && WTERMSIG(status) == signal);
}

}  // namespace bench
