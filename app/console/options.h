#pragma once

// The headless bridge's command line: the window's choices (port, baud rate,
// data bits, parity) as options, and what the program is asked to do.

#include <cstdint>
#include <string>
#include <vector>

#include "app/bridge.h"

namespace app::console {

// Exit statuses, as --help and the README list them.
inline constexpr int kExitEnded = 0;           // ended by SIGINT, SIGTERM or SIGHUP
inline constexpr int kExitCannotRun = 1;       // no timer or signal pipe for the loop
inline constexpr int kExitBadArguments = 2;    // with the usage on standard error
inline constexpr int kExitProbeNotOpened = 3;  // the probe's channel could not be opened
inline constexpr int kExitPortNotOpened = 4;   // the PC port could not be opened
inline constexpr int kExitRunEnded = 5;        // the probe stopped answering during the run

struct Options {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  // The window's initial choices unless the options say otherwise.
  LineSettings settings;
  // A device named by its path (--port PATH); empty when a port number names
  // the port.
  std::string path;
  // --tcp or --rfc2217: the PC port is a TCP listener on `listenHost` and
  // `listenPort` (0: a free one), raw or speaking RFC 2217.
  enum class Network { kNone, kTcp, kRfc2217 };
  Network network = Network::kNone;
  std::string listenHost;
  std::uint16_t listenPort = 0;
  // Which of --port, --tcp and --rfc2217 chose the PC port; empty while none
  // did. They exclude each other.
  std::string portOption;
};

struct ParsedOptions {
  Options options;
  // Why the arguments were refused; empty when they were taken.
  std::string error;
};

// The arguments after the program's name. --help and --version win over
// whatever else is given, wherever they stand, provided the rest parse; an
// option given twice takes its last value.
ParsedOptions ParseOptions(const std::vector<std::string>& arguments);

// One line: the options' synopsis.
std::string UsageLine();
// The usage, the option table and the exit statuses.
std::string HelpText();

}  // namespace app::console
