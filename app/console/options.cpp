#include "app/console/options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "app/window_texts.h"

namespace app::console {
namespace {

// Windows numbers its ports up to here; the names resolve the same way on
// every host, so the bound is the same too.
constexpr int kHighestPort = 255;

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

std::optional<int> Number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// One option chooses the PC port; naming it again is fine, naming another
// refused.
std::string ChoosePort(std::string_view name, Options& options) {
  if (!options.portOption.empty() && options.portOption != name) {
    return options.portOption + " and " + std::string(name) + " exclude each other";
  }
  options.portOption = std::string(name);
  return {};
}

// "COM" and digits, in any case, names a port by its number; anything else
// is a path. A file in the current folder called COM3 is reached as ./COM3.
std::string TakePort(std::string_view value, Options& options) {
  if (value.empty()) {
    return "--port needs a port name or a path";
  }
  if (std::string error = ChoosePort("--port", options); !error.empty()) {
    return error;
  }
  const std::string lower = Lower(value);
  const bool named =
      lower.size() > 3 && lower.starts_with("com") &&
      std::all_of(lower.begin() + 3, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!named) {
    options.path = std::string(value);
    return {};
  }
  const std::optional<int> number = Number(std::string_view(lower).substr(3));
  if (!number || *number < 1 || *number > kHighestPort) {
    return "--port " + std::string(value) + ": ports are COM1 to COM" +
           std::to_string(kHighestPort);
  }
  options.path.clear();
  options.settings.PortNumber = static_cast<std::uint16_t>(*number);
  return {};
}

// [HOST:]PORT, HOST an address in brackets when it holds colons ([::1]);
// 127.0.0.1 without one, so nothing listens beyond this machine unless asked.
std::string TakeListener(std::string_view name, std::string_view value, Options::Network network,
                         Options& options) {
  const std::string said = std::string(name) + " " + std::string(value);
  std::string host = "127.0.0.1";
  std::string_view port = value;
  if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    std::string_view given = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (given.starts_with('[') && given.ends_with(']') && given.size() > 2) {
      given = given.substr(1, given.size() - 2);
    } else if (given.find_first_of("[]:") != std::string_view::npos) {
      return said + ": an address with colons goes in brackets, as [::1]:7000";
    }
    if (given.empty()) {
      return said + ": the host before the colon is missing";
    }
    host = std::string(given);
  }
  const std::optional<int> number = Number(port);
  if (!number || *number < 0 || *number > 65535) {
    return said + ": [HOST:]PORT, PORT 0 to 65535 (0: a free one)";
  }
  if (std::string error = ChoosePort(name, options); !error.empty()) {
    return error;
  }
  options.network = network;
  options.listenHost = std::move(host);
  options.listenPort = static_cast<std::uint16_t>(*number);
  return {};
}

std::string TakeTcp(std::string_view value, Options& options) {
  return TakeListener("--tcp", value, Options::Network::kTcp, options);
}

std::string TakeRfc2217(std::string_view value, Options& options) {
  return TakeListener("--rfc2217", value, Options::Network::kRfc2217, options);
}

std::string TakeBaud(std::string_view value, Options& options) {
  const std::optional<int> rate = Number(value);
  if (!rate ||
      std::find(std::begin(kBaudRates), std::end(kBaudRates), *rate) == std::end(kBaudRates)) {
    return "--baud " + std::string(value) +
           ": one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200";
  }
  options.settings.BaudRate = *rate;
  return {};
}

std::string TakeBits(std::string_view value, Options& options) {
  if (value != "8" && value != "9") {
    return "--bits " + std::string(value) + ": 8 or 9";
  }
  options.settings.DataBits = value == "8" ? 8 : 9;
  return {};
}

std::string TakeParity(std::string_view value, Options& options) {
  const std::string lower = Lower(value);
  if (lower != "none" && lower != "even" && lower != "odd") {
    return "--parity " + std::string(value) + ": none, even or odd";
  }
  options.settings.ParityLetter = lower == "even" ? 'E' : lower == "odd" ? 'O' : 'N';
  return {};
}

using Taker = std::string (*)(std::string_view, Options&);

struct ValueOption {
  std::string_view name;
  Taker take;
};

constexpr ValueOption kValueOptions[] = {
    {"--port", TakePort},     {"--baud", TakeBaud}, {"--bits", TakeBits},
    {"--parity", TakeParity}, {"--tcp", TakeTcp},   {"--rfc2217", TakeRfc2217},
};

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  // The window's initial choices.
  options.settings =
      SettingsFromSelections(kInitialPort, kInitialBaud, kInitialParity, kInitialBits);
  bool help = false;
  bool version = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      continue;
    }
    if (argument == "--version") {
      version = true;
      continue;
    }
    const std::string_view name = argument.substr(0, argument.find('='));
    const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                     [&](const ValueOption& known) { return known.name == name; });
    if (option == std::end(kValueOptions)) {
      parsed.error = argument.starts_with("-") ? "unknown option " + std::string(argument)
                                               : "unexpected argument " + std::string(argument);
      return parsed;
    }
    std::string_view value;
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      parsed.error = std::string(name) + " needs a value";
      return parsed;
    }
    if (std::string error = option->take(value, options); !error.empty()) {
      parsed.error = std::move(error);
      return parsed;
    }
  }
  if (help) {
    options.action = Options::Action::kHelp;
  } else if (version) {
    options.action = Options::Action::kVersion;
  }
  return parsed;
}

std::string UsageLine() {
  return "Usage: lanternway-bridge [--port COMn|PATH] [--baud RATE] [--bits 8|9] "
         "[--parity none|even|odd]\n";
}

std::string HelpText() {
  return UsageLine() +
         "       lanternway-bridge --help | --version\n"
         "\n"
         "Bridges the debug probe's serial channel to a PC serial port without a\n"
         "window, as \"Open Serial Port\" does, until SIGINT, SIGTERM or SIGHUP ends\n"
         "it as \"Close Port\" does. Status texts go to standard error, one a line.\n"
         "\n"
         "  option             default  what it takes\n"
         "  --port COMn|PATH   COM8     COMn as the window names it: a link COMn beside\n"
         "                              the program or in ~/.config/lanternway/, else\n"
         "                              Lanternway's own port, whose terminal end is\n"
         "                              printed as \"Terminal port: <path>\" on standard\n"
         "                              output; PATH: that serial device, as given\n"
         "  --baud RATE        115200   1200, 2400, 4800, 9600, 19200, 38400, 57600 or\n"
         "                              115200\n"
         "  --bits 8|9         8        the data bits\n"
         "  --parity P         none     none, even or odd\n"
         "  --help                      this text\n"
         "  --version                   the version\n"
         "\n"
         "Exit status:\n"
         "  0  ended by SIGINT, SIGTERM or SIGHUP, the run closed\n"
         "  1  the program's own timer or signal pipe could not be made\n"
         "  2  bad arguments\n"
         "  3  the probe could not be opened (not plugged in, no permission, held)\n"
         "  4  the PC port could not be opened (missing, held by another program)\n"
         "  5  the probe stopped answering during the run\n";
}

}  // namespace app::console
