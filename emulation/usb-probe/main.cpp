// lanternway-usb-probe: plugs one emulated probe into umockdev's test bed and
// runs a program beside it, which sees the probe through umockdev's preload
// library as if it were on the host's USB bus. Exits with the program's status
// once the program and whatever it started have ended.
//
//   umockdev-wrapper lanternway-usb-probe [--design maker|kestra|voskar]
//       [--control FIFO] [--log FILE] [--admit-others] -- program [arguments...]

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation/usb-probe/control_channel.h"
#include "emulation/usb-probe/emulated_probe.h"

extern char** environ;

namespace {

// The program's group gets this long to end after SIGTERM before it is killed.
constexpr auto kGrace = std::chrono::seconds(5);
// What the launcher tells the program about the control channel.
constexpr const char* kControlVariable = "LANTERNWAY_USB_PROBE_CONTROL";

constexpr const char* kUsage =
    "usage: lanternway-usb-probe [--design maker|kestra|voskar] [--control FIFO] [--log FILE]\n"
    "                            [--admit-others] -- program [arguments...]\n"
    "Run it under umockdev-wrapper (tools/usb-probe does). The program sees one emulated\n"
    "probe of the design (maker by default); the FIFO takes line commands: unplug, plug,\n"
    "status <byte>, status-reply off|on, lines off|on, echo off|on, send <file>, nak on|off,\n"
    "halt in|out, twin plug|unplug, configuration <shape> (test only), quit.\n"
    "Events go to stderr, or to FILE. --admit-others (test only): programs of other users\n"
    "find the probe but may not open its device node, as without a udev rule.\n";

struct Options {
  const probemodel::ProbeDesign* design = probemodel::ProbeDesignNamed("maker");
  std::string control;
  std::string log;
  bool admitOthers = false;
  std::vector<char*> program;  // null-terminated
};

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    const std::string option = argv[at];
    if (option == "--admit-others") {
      options.admitOthers = true;
      continue;
    }
    if (at + 1 >= argc) return std::nullopt;
    const char* value = argv[++at];
    if (option == "--design") {
      options.design = probemodel::ProbeDesignNamed(value);
      if (options.design == nullptr) {
        std::fprintf(stderr, "lanternway-usb-probe: no probe design is called '%s'\n", value);
        return std::nullopt;
      }
    } else if (option == "--control") {
      options.control = value;
    } else if (option == "--log") {
      options.log = value;
    } else {
      return std::nullopt;
    }
  }
  if (at + 1 >= argc) return std::nullopt;  // no "--", or nothing after it
  options.program.assign(argv + at + 1, argv + argc);
  options.program.push_back(nullptr);
  return options;
}

// Event lines, to stderr or a file, one whole line at a time.
class EventSink {
 public:
  explicit EventSink(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
  }
  ~EventSink() {
    if (file_ != nullptr) std::fclose(file_);
  }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    FILE* sink = file_ != nullptr ? file_ : stderr;
    std::fprintf(sink, "usb-probe: %s\n", line.c_str());
    std::fflush(sink);
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

sigset_t HandledSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  return signals;
}

// The program's process, the first of a process group of its own so that
// stopping it stops what it started too; -1 (reported) when it cannot be
// started.
pid_t Start(const std::vector<char*>& program) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t handled = HandledSignals();
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &handled);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  const int error = posix_spawnp(&child, program[0], nullptr, &attributes, program.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "lanternway-usb-probe: cannot run %s: %s\n", program[0],
                 std::strerror(error));
    return -1;
  }
  return child;
}

// Hands the terminal to the program's group while it runs, as a shell does,
// so that it reads the terminal and the terminal's Ctrl-C reaches it.
class Terminal {
 public:
  explicit Terminal(pid_t group) {
    if (isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
      owner_ = getpgrp();
      tcsetpgrp(STDIN_FILENO, group);
    }
  }
  ~Terminal() {
    if (owner_ < 0) return;
    // Taking it back from the background is allowed with SIGTTOU blocked.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    tcsetpgrp(STDIN_FILENO, owner_);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

 private:
  pid_t owner_ = -1;
};

// Waits for the program to end, passing on a request to stop it to its whole
// group; its exit status, or 128 and the signal that ended it. The launcher
// returns only once the whole group has gone: whatever the program started and
// left behind (the launcher is its subreaper, so it comes back here) is stopped
// as the program is, SIGTERM and then SIGKILL after the grace. Waiting for the
// program's own process alone would leave a member that did not end on SIGTERM
// running after the launcher and its probe, holding whatever it inherited, such
// as the output of the launcher's caller.
int Supervise(pid_t child, EventSink& events) {
  const sigset_t handled = HandledSignals();
  std::optional<int> status;  // the program's, once it has ended
  bool stopping = false;
  bool killArmed = false;  // SIGKILL to the group is due at killAt
  std::chrono::steady_clock::time_point killAt{};
  const auto stop = [&](const std::string& why) {
    if (stopping) return;
    stopping = true;
    events.Write(why);
    kill(-child, SIGTERM);
    killAt = std::chrono::steady_clock::now() + kGrace;
    killArmed = true;
  };
  for (;;) {
    // Reaps what of the group has ended, the program and orphans alike.
    for (;;) {
      int raw = 0;
      const pid_t ended = waitpid(-child, &raw, WNOHANG);
      if (ended <= 0) {
        if (ended < 0 && errno == ECHILD && status) return *status;
        break;
      }
      if (ended == child) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    if (status && !stopping) {
      stop("the program ended; stopping what it left running");
      continue;
    }
    timespec wait{};
    if (killArmed) {
      const auto left = std::max(killAt - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    }
    const int signal = sigtimedwait(&handled, nullptr, killArmed ? &wait : nullptr);
    if (signal < 0 && errno == EAGAIN && killArmed) {
      events.Write("the program's group did not end after SIGTERM; killing it");
      kill(-child, SIGKILL);
      killArmed = false;
    } else if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
      stop(std::string("stopping the program (") + strsignal(signal) + ")");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = Parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    std::fputs(
        "lanternway-usb-probe: umockdev's preload library is not loaded; run it as\n"
        "  umockdev-wrapper lanternway-usb-probe ...   (tools/usb-probe does)\n",
        stderr);
    return 2;
  }
  // Signals are taken by Supervise() alone: every thread started from here on
  // inherits the mask, and the program gets the default one back.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // What the program starts and leaves behind when its parent ends comes back
  // to the launcher, which waits for it (Supervise()).
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  int status = 1;
  try {
    EventSink events(options->log);
    usbprobe::EmulatedProbe probe(*options->design,
                                  [&events](const std::string& line) { events.Write(line); });
    if (options->admitOthers) probe.AdmitOtherUsers();
    probe.Plug();
    std::unique_ptr<usbprobe::ControlChannel> control;
    if (!options->control.empty()) {
      control = std::make_unique<usbprobe::ControlChannel>(
          options->control, [&probe, &events](std::string_view line) {
            if (probe.Execute(line) == usbprobe::EmulatedProbe::Outcome::kQuit) {
              events.Write("quit");
              kill(getpid(), SIGTERM);
            }
          });
      setenv(kControlVariable, std::filesystem::absolute(options->control).c_str(), 1);
    } else {
      unsetenv(kControlVariable);  // one an outer launcher left for its own program
    }
    const pid_t child = Start(options->program);
    if (child > 0) {
      const Terminal terminal(child);
      status = Supervise(child, events);
    } else {
      status = 127;
    }
    events.Write(std::string(options->program[0]) + " ended with status " + std::to_string(status));
    control.reset();
    const usbprobe::EmulatedProbe::Traffic traffic = probe.traffic();
    events.Write("bytes to the target " + std::to_string(traffic.toTarget) + ", to the host " +
                 std::to_string(traffic.toHost));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lanternway-usb-probe: %s\n", error.what());
    return 1;
  }
  return status;
}
