// lanternway-bridge: the bridge without a window, for scripts, CI and
// machines without a desktop. The window's commands drive it, seen through a
// console instead of a window, and its own event loop is their clock.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/com_port.h"
#include "app/console/event_loop.h"
#include "app/console/network_port.h"
#include "app/console/options.h"
#include "app/console/probe_list.h"
#include "app/console/probe_wait.h"
#include "app/console/rfc2217.h"
#include "app/console/run_log.h"
#include "app/identity.h"
#include "app/window_commands.h"
#include "platform/message_dialog.h"
#include "platform/program_path.h"
#include "usb/driver_library.h"
#include "usb/probe_link.h"
#include "usb/probe_survey.h"

namespace {

using app::console::EventLoop;
using app::console::Options;

// The window, as a console shows it: each status text on standard error, one
// a line; the lists and buttons have nothing to show. Where terminals reach
// the run goes to standard output from the commands themselves.
class ConsoleView final : public app::WindowView {
 public:
  explicit ConsoleView(const app::LineSettings& settings) : settings_(settings) {}

  void ShowStatus(const char* text) override {
    // "Close Port" clears the status line; a console has nothing to clear.
    if (*text != '\0' && app::console::StatusToShow(text)) {
      std::fprintf(stderr, "%s\n", text);
    }
  }
  void EnableOpen(bool /*enabled*/) override {}
  void EnableClose(bool /*enabled*/) override {}
  void EnableLists(bool /*enabled*/) override {}
  app::LineSettings ChosenSettings() override { return settings_; }
  // Commands run one at a time here, so no close ever waits for one.
  void CloseWindow() override {}
  void ShowTerminalPort(const std::string& /*path*/) override {}

 private:
  app::LineSettings settings_;
};

// The window's message boxes, as a console shows them: the text on standard
// error, after the status text, and the box's default answer taken. Every box
// the bridge can show offers OK alone; one that also offered Cancel would get
// OK too. On Windows the host's own would be a box on the desktop that
// nobody at a console or in a CI job would see to close.
class ConsoleDialog final : public platform::MessageDialog {
 public:
  std::uint16_t Show(const std::string& text, platform::DialogKind /*kind*/,
                     platform::DialogButtons buttons, std::int32_t /*helpContext*/) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    return (buttons & platform::kButtonOk) != 0 ? platform::kResultOk : platform::kResultCancel;
  }
};

void ShowMessagesOnTheConsole() {
  static ConsoleDialog dialog;
  platform::MessageDialogSeam().Install(&dialog);
}

constexpr auto kTickInterval = std::chrono::milliseconds(1);

// --log FILE, opened before anything else is, so that a file that cannot be
// written ends the program before a probe or a port was touched. Null without
// --log, and with `failed` set when the file cannot be opened.
std::unique_ptr<app::console::RunLog> OpenRunLog(const Options& options, bool& failed) {
  failed = false;
  if (options.logPath.empty()) {
    return nullptr;
  }
  std::string error;
  std::unique_ptr<app::console::RunLog> log = app::console::RunLog::Open(options.logPath, error);
  if (log == nullptr) {
    std::fprintf(stderr, "lanternway-bridge: --log %s\n", error.c_str());
    failed = true;
  }
  return log;
}

// "Open Serial Port", once, or with --wait again every second until the probe
// is there. A status when the program is to end without a run: an ending
// signal during the wait (nothing is open then) or a loop that failed.
std::optional<int> OpenRun(const Options& options, EventLoop& loop, app::WindowCommands& commands) {
  if (!options.wait) {
    commands.OpenClicked();
    return std::nullopt;
  }
  switch (app::console::OpenOnceTheProbeIsThere(loop, commands)) {
    case EventLoop::End::kTickStopped:
      return std::nullopt;
    case EventLoop::End::kSignal:
      return app::console::kExitEnded;
    case EventLoop::End::kFailed:
      break;
  }
  std::fputs("lanternway-bridge: the event loop failed\n", stderr);
  return app::console::kExitCannotRun;
}

// --list: the probes present, on standard output. The channel of none is
// opened: a run of another program on one goes on undisturbed.
int ListProbes() {
  usb::BindDriverLibrary();
  if (!usb::TheDriverLibrary().bound.load()) {
    std::fprintf(stderr,
                 "lanternway-bridge: no USB driver library could be loaded (last tried: %s)\n",
                 usb::TheDriverLibrary().libraryPath.c_str());
    return app::console::kExitProbeNotOpened;
  }
  const std::vector<usb::SurveyedProbe> probes = usb::SurveyProbes();
  usb::UnbindDriverLibrary();
  std::fputs(app::console::ProbeListText(probes).c_str(), stdout);
  return 0;
}

// The PC port the options name: a serial port (Lanternway's own by default),
// or a TCP listener in its place, raw or speaking RFC 2217.
std::unique_ptr<app::RunPort> ChosenPort(const Options& options) {
  if (options.network != Options::Network::kNone) {
    auto port = std::make_unique<app::console::NetworkPort>(options.listenHost, options.listenPort);
    if (options.network == Options::Network::kRfc2217) {
      // The client changes the run's line within the window's choices.
      auto line = std::make_unique<app::console::ProbeLineControl>(options.settings);
      line->SetPurgeHandler([network = port.get()](std::uint8_t which) { network->Purge(which); });
      port->SpeakRfc2217(std::move(line));
    }
    return port;
  }
  auto port = std::make_unique<app::ComPort>();
  port->SetNamedPath(options.path);
  return port;
}

// Where clients reach a listener, once it listens: the address it is bound
// to, with the port the system picked for port 0, for a script to read.
void ShowListener(const Options& options, const app::RunPort& port) {
  if (options.network != Options::Network::kNone) {
    std::printf("Listening on %s\n", port.DeviceName().c_str());
    std::fflush(stdout);
  }
}

int Bridge(const Options& options) {
  bool logFailed = false;
  const std::unique_ptr<app::console::RunLog> log = OpenRunLog(options, logFailed);
  if (logFailed) {
    return app::console::kExitBadArguments;
  }
  // Before the open: a signal during it is kept for the loop, which then
  // closes what the open opened, rather than ending the program mid-way.
  EventLoop loop;
  if (std::string reason; !loop.Ready(reason)) {
    std::fprintf(stderr, "lanternway-bridge: %s\n", reason.c_str());
    return app::console::kExitCannotRun;
  }
  const std::unique_ptr<app::RunPort> chosen = ChosenPort(options);
  app::RunPort& port = *chosen;
  ConsoleView view(options.settings);
  app::WindowCommands commands(view, port);
  commands.Shown();
  commands.SetPumpTap(log.get());
  if (const std::optional<int> ended = OpenRun(options, loop, commands)) {
    commands.CloseRequested();
    return *ended;
  }
  const app::Bridge& bridge = commands.TheBridge();
  if (!bridge.PcPortOpened) {
    const bool probeOpened = bridge.ProbeChannelOpened;
    if (probeOpened && !port.DeviceName().empty()) {
      std::fprintf(stderr, "lanternway-bridge: %s could not be opened\n",
                   port.DeviceName().c_str());
    }
    commands.CloseRequested();
    return probeOpened ? app::console::kExitPortNotOpened : app::console::kExitProbeNotOpened;
  }
  ShowListener(options, port);
  if (log != nullptr) {
    log->RunOpened();
  }
  // The run goes on through a PC port that went away and came back, and a
  // probe unplugged and plugged in again; it ends by itself only when the
  // probe stops answering.
  const EventLoop::End end = loop.Run(kTickInterval, [&] {
    commands.Tick();
    return bridge.PcPortOpened;
  });
  if (end != EventLoop::End::kTickStopped) {
    commands.CloseClicked();
  }
  commands.CloseRequested();
  if (end == EventLoop::End::kFailed) {
    std::fputs("lanternway-bridge: the event loop failed\n", stderr);
    return app::console::kExitCannotRun;
  }
  return end == EventLoop::End::kSignal ? app::console::kExitEnded : app::console::kExitRunEnded;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const app::console::ParsedOptions parsed = app::console::ParseOptions(arguments);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "lanternway-bridge: %s\n%sTry lanternway-bridge --help.\n",
                 parsed.error.c_str(), app::console::UsageLine().c_str());
    return app::console::kExitBadArguments;
  }
  switch (parsed.options.action) {
    case Options::Action::kHelp:
      std::fputs(app::console::HelpText().c_str(), stdout);
      return 0;
    case Options::Action::kVersion:
      std::puts("lanternway-bridge " LANTERNWAY_VERSION);
      return 0;
    case Options::Action::kRun:
      break;
  }
  // The driver libraries and the port links are found beside the program.
  platform::SetProgramPath(platform::ResolveProgramPath(argc > 0 ? argv[0] : ""));
  ShowMessagesOnTheConsole();
  if (parsed.options.list) {
    return ListProbes();
  }
  return Bridge(parsed.options);
}
