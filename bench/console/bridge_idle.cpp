// lanternway-bridge's idle load: the demo folder's bridge with a run open on
// its own port (the demo target printing its line a second, no terminal on
// the port), beside a bare poll loop with a 1 ms timerfd, both measured from
// outside over the same seconds, so that the machine's other load weighs on
// both alike. It reports and never fails on a figure. Exit status: 0 when
// both ran and the bridge ended with status 0 at SIGTERM; 2 otherwise.
//
//   bench_bridge_idle [--quick] [--demo FOLDER]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/process_stats.h"

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct Bridge {
  pid_t pid = -1;
  int output = -1;  // its standard output
};

// Starts the bridge in `folder` with its own runtime folder, so that its own
// port is nobody else's.
Bridge StartBridge(const std::string& folder, const std::string& runtime) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const std::string program = folder + "/lanternway-bridge";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("no fork");
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  return {pid, pipeEnds[0]};
}

// The bridge's "Terminal port: " line, read within `seconds`; empty if none came.
std::string TerminalPort(const Bridge& bridge, double seconds) {
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{bridge.output, POLLIN, 0};
    if (poll(&watched, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(bridge.output, chunk, sizeof chunk);
    if (got <= 0) return {};  // it ended
    output.append(chunk, static_cast<std::size_t>(got));
    const std::string::size_type at = output.find("Terminal port: ");
    const std::string::size_type end = output.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      return output.substr(at + 15, end - at - 15);
    }
  }
  return {};
}

// Waits of the process's main thread (its loop's, in both programs): each
// poll that sleeps until the timer fires counts one.
double Wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) {
      return std::strtod(line.c_str() + 24, nullptr);
    }
  }
  return kNone;
}

// Time on the CPU of the process's main thread alone (the loop's), from its
// scheduler statistics; negative when it cannot be read.
double MainThreadCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/schedstat");
  double nanoseconds = -1;
  if (!(file >> nanoseconds)) return -1;
  return nanoseconds / 1e9;
}

int ExitStatus(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Format(double value, const char* format) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

int Run(const std::string& demo, double seconds) {
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     ("lanternway-bench-bridge-" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "runtime");
  std::filesystem::permissions(work / "runtime", std::filesystem::perms::owner_all);
  const std::string ticksFile = (work / "ticks").string();

  std::fprintf(stderr, "bench: lanternway-bridge and the bare poll loop: idle, side by side\n");
  Bridge bridge = StartBridge(demo, (work / "runtime").string());
  const std::string port = TerminalPort(bridge, 30);
  if (port.empty()) {
    kill(bridge.pid, SIGKILL);
    waitpid(bridge.pid, nullptr, 0);
    std::filesystem::remove_all(work);
    throw std::runtime_error("the bridge printed no terminal port (is the demo built?)");
  }
  const double warmUp = 1.0;
  const int runMs = static_cast<int>((warmUp + seconds + 1.0) * 1000);
  const pid_t timer = bench::Spawn({BENCH_POLL_TIMER, std::to_string(runMs), ticksFile});
  if (timer < 0) throw std::runtime_error("the bare poll loop did not start");
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));

  const double bridgeBefore = bench::ChildCpuSeconds(bridge.pid);
  const double bridgeLoopBefore = MainThreadCpuSeconds(bridge.pid);
  const double timerBefore = bench::ChildCpuSeconds(timer);
  const double bridgeWakeupsBefore = Wakeups(bridge.pid);
  const double timerWakeupsBefore = Wakeups(timer);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double bridgeCpu = bench::ChildCpuSeconds(bridge.pid) - bridgeBefore;
  const double bridgeLoopCpu = MainThreadCpuSeconds(bridge.pid) - bridgeLoopBefore;
  const double timerCpu = bench::ChildCpuSeconds(timer) - timerBefore;
  const double bridgeWakeups = Wakeups(bridge.pid) - bridgeWakeupsBefore;
  const double timerWakeups = Wakeups(timer) - timerWakeupsBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bridgeRss = bench::PeakRssMb(bridge.pid);
  const double timerRss = bench::PeakRssMb(timer);

  kill(bridge.pid, SIGTERM);
  const int ended = ExitStatus(bridge.pid, 30);
  close(bridge.output);
  const bool timerDone = bench::Reap(timer, 0, runMs / 1000.0 + 10);
  double ticks = kNone;
  double tickSeconds = kNone;
  std::ifstream(ticksFile) >> ticks >> tickSeconds;
  std::filesystem::remove_all(work);
  if (!timerDone || timerCpu < 0) throw std::runtime_error("the bare poll loop failed");

  const double bridgeShare = bridgeCpu / wall;
  const double timerShare = timerCpu / wall;
  std::printf(
      "\n| measure, idle over %.0f s | lanternway-bridge, run open | bare poll loop, "
      "1 ms timerfd | bridge/bare |\n|---|---|---|---|\n",
      seconds);
  std::printf("| CPU, %% of a core | %s | %s | %s |\n", Format(bridgeShare * 100, "%.2f").c_str(),
              Format(timerShare * 100, "%.2f").c_str(),
              Format(timerShare > 0 ? bridgeShare / timerShare : kNone, "%.3g").c_str());
  std::printf("| of which the loop's thread (the pump) | %s | | %s |\n",
              Format(bridgeLoopCpu / wall * 100, "%.2f").c_str(),
              Format(timerShare > 0 ? bridgeLoopCpu / wall / timerShare : kNone, "%.3g").c_str());
  std::printf("| wake-ups of the loop's thread a second | %s | %s | %s |\n",
              Format(bridgeWakeups / wall, "%.0f").c_str(),
              Format(timerWakeups / wall, "%.0f").c_str(),
              Format(timerWakeups > 0 ? bridgeWakeups / timerWakeups : kNone, "%.3g").c_str());
  std::printf("| peak RSS, MB | %s | %s | %s |\n", Format(bridgeRss, "%.1f").c_str(),
              Format(timerRss, "%.1f").c_str(),
              Format(timerRss > 0 ? bridgeRss / timerRss : kNone, "%.3g").c_str());
  std::printf(
      "\nThe bridge's CPU counts all its threads (the loop, the receive thread and the "
      "simulated probe's); the bare loop ticked %s times a second. SIGTERM ended the "
      "bridge with status %d.\n",
      Format(tickSeconds > 0 ? ticks / tickSeconds : kNone, "%.0f").c_str(), ended);
  std::fflush(stdout);
  return ended == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string demo = BENCH_DEMO_FOLDER;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quick") {
      seconds = 2;
    } else if (argument == "--demo" && i + 1 < argc) {
      demo = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--demo FOLDER]\n", argv[0]);
      return 2;
    }
  }
  try {
    return Run(demo, seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: harness failure: %s\n", error.what());
    return 2;
  }
}
