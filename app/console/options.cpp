/*
 * Parses the bridge's command line into Options and holds the option, exit-status and description
 * tables from which both the --help text here and the manual page are made. ParseOptions starts
 * from the window's initial choices and takes bare flags itself. It hands each value option, found
 * by name in kValueOptions, to its taker, which checks the value and writes it into Options or
 * returns an error text; the first error ends the parse. Only one of --port, --tcp and --rfc2217
 * may choose the PC port, tracked in options.portOption. Wrap, Hanging and Padded lay the help
 * text out in 80-column lines with hanging indents.
 */
#include "app/console/options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_texts.h"

namespace app::console {
namespace {

// Windows numbers its ports up to here; the names resolve the same way on
// every host, so the bound is the same too.
constexpr int kHighestPort = 255;

// Folds ASCII letters only, independent of the locale; other bytes, including those of UTF-8 text,
// pass through unchanged.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// The whole text must be a decimal number: "7000" gives 7000, while "", " 7000", "7000x", "+7000"
// and values beyond int's range give nothing. A leading minus is accepted, so callers check the
// range.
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
  // Repeating the same option passes, so "--tcp 7000 --tcp 7001" keeps the last. "--port COM3
  // --tcp 7000" fails with "--port and --tcp exclude each other".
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
  // Only "com" followed by at least one digit and nothing else names a port: "COM" alone, "COM3a"
  // or "com 3" are paths.
  const bool named =
      lower.size() > 3 && lower.starts_with("com") &&
      std::all_of(lower.begin() + 3, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!named) {
    options.path = std::string(value);
    return {};
  }
  // Leading zeros are allowed, so "COM007" is port 7, while "COM0", "COM256" or digits beyond
  // int's range are refused with the COM1 to COM255 message.
  const std::optional<int> number = Number(std::string_view(lower).substr(3));
  if (!number || *number < 1 || *number > kHighestPort) {
    return "--port " + std::string(value) + ": ports are COM1 to COM" +
           std::to_string(kHighestPort);
  }
  // Clearing the path means a later --port COMn leaves no path from an earlier --port PATH. A
  // path, in turn, leaves PortNumber as it was.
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
  // The last colon splits host from port, so an IPv6 address must be bracketed. "[::1]:7000" gives
  // host "::1" and port 7000, "::1:7000" is refused, and "7000" alone keeps 127.0.0.1.
  if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    std::string_view given = value.substr(0, colon);
    port = value.substr(colon + 1);
    // size > 2 keeps "[]" from becoming an empty host: it falls to the next test and is refused
    // for its brackets. A bracket or colon anywhere else is refused as well, as in "[::1]" with no
    // port, whose last colon leaves "[:" as the host.
    if (given.starts_with('[') && given.ends_with(']') && given.size() > 2) {
      given = given.substr(1, given.size() - 2);
    } else if (given.find_first_of("[]:") != std::string_view::npos) {
      return said + ": an address with colons goes in brackets, as [::1]:7000";
    }
    // ":7000" reaches here with an empty host.
    if (given.empty()) {
      return said + ": the host before the colon is missing";
    }
    host = std::string(given);
  }
  const std::optional<int> number = Number(port);
  // Port 0 is accepted and asks for a free port; negatives, which Number lets through, and values
  // above 65535 are refused.
  if (!number || *number < 0 || *number > 65535) {
    return said + ": [HOST:]PORT, PORT 0 to 65535 (0: a free one)";
  }
  // Checked only once the value is valid, unlike TakePort, so a malformed listener value reports
  // its own error rather than a conflict.
  if (std::string error = ChoosePort(name, options); !error.empty()) {
    return error;
  }
  // network records which protocol the listener speaks, while host and port say where it listens.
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
  // Only the rates in kBaudRates pass. "9600.0" or "9600 " fail in Number before the list is
  // searched.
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
  // Exact strings, so "08" or " 8" are refused although they read as 8.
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
  // Stored as the letter the settings use: "EVEN" or "Even" give 'E', "odd" gives 'O' and "none"
  // gives 'N'.
  options.settings.ParityLetter = lower == "even" ? 'E' : lower == "odd" ? 'O' : 'N';
  return {};
}

std::string TakeLog(std::string_view value, Options& options) {
  // Only emptiness is checked here, as for "--log="; whether the file can be written is not.
  if (value.empty()) {
    return "--log needs a file";
  }
  options.logPath = std::string(value);
  return {};
}

using Taker = std::string (*)(std::string_view, Options&);

// Pairs the name as typed before any "=" with the function that checks and stores its value; the
// flags without values are not in this table.
struct ValueOption {
  std::string_view name;
  Taker take;
};

// A row a line, whatever their number: options are added a row at a time.
// clang-format off
constexpr ValueOption kValueOptions[] = {
    {"--port", TakePort},
    {"--baud", TakeBaud},
    {"--bits", TakeBits},
    {"--parity", TakeParity},
    {"--log", TakeLog},
    {"--tcp", TakeTcp},
    {"--rfc2217", TakeRfc2217},
};
// clang-format on

}  // namespace

// Arguments are read left to right, and a later value overwrites an earlier one, except that the
// three port options refuse each other. --help and --version only set locals during the loop. An
// error anywhere, even after --help, therefore still makes the result an error, and --help wins
// over --version whatever their order.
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
    // Flags are compared with the whole argument, so "--wait=1" is not a flag: its name "--wait"
    // is then not among the value options, and it is reported as unknown.
    if (argument == "--help" || argument == "-h") {
      help = true;
      continue;
    }
    if (argument == "--version") {
      version = true;
      continue;
    }
    if (argument == "--list") {
      options.list = true;
      continue;
    }
    if (argument == "--wait") {
      options.wait = true;
      continue;
    }
    // The name is everything before the first "=": "--baud=9600" gives "--baud". Without "=", find
    // gives npos and the name is the whole argument.
    const std::string_view name = argument.substr(0, argument.find('='));
    const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                     [&](const ValueOption& known) { return known.name == name; });
    if (option == std::end(kValueOptions)) {
      // Anything starting with "-" is an unknown option and anything else a stray argument, such
      // as "COM3" given without --port.
      parsed.error = argument.starts_with("-") ? "unknown option " + std::string(argument)
                                               : "unexpected argument " + std::string(argument);
      return parsed;
    }
    std::string_view value;
    // "--baud=" yields an empty value, which still goes to the taker and is refused there.
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is the value whatever it looks like: "--log --wait" writes the log to a
      // file named --wait.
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

namespace {

// This order is the order of the help table, the synopsis and the manual's OPTIONS. Rows whose
// fourth field is true make up the second synopsis form. An empty default leaves the default
// column blank and adds no "Default:" to the manual.
constexpr OptionRow kOptionRows[] = {
    {"--port COMn|PATH", "COM8",
     "The PC port. COMn as the window names it: on Linux a link COMn beside the program or in "
     "~/.config/lanternway/, else Lanternway's own port, whose terminal end is printed as "
     "\"Terminal port: <path>\" on standard output; on Windows the port \\\\.\\COMn. PATH: "
     "that serial device, as given (./COM3 for a file of that name in the current folder; on "
     "Windows a device name such as \\\\.\\COM12)."},
    {"--baud RATE", "115200",
     "The probe's line rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200."},
    {"--bits 8|9", "8", "The data bits."},
    {"--parity none|even|odd", "none", "The parity."},
    {"--tcp [HOST:]PORT", "",
     "Raw TCP instead of a PC port: listens on 127.0.0.1, or on HOST when given, and prints "
     "\"Listening on HOST:PORT\" on standard output. One client at a time: a second one gets a "
     "one-line refusal and is closed."},
    {"--rfc2217 [HOST:]PORT", "",
     "An RFC 2217 server instead of a PC port, listening as --tcp does. The client's "
     "SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE set the probe's line again "
     "within the window's choices: a rate of --baud's list, 8 data bits, parity none, even or "
     "odd, 1 stop bit. Any other value is refused with the one in force."},
    {"--log FILE", "",
     "Writes what passes in both directions to FILE, each chunk stamped with the time in ms "
     "and its direction, non-printable bytes in hex."},
    {"--wait", "", "Waits for a probe to be plugged in instead of exiting with status 3."},
    {"--list", "",
     "Lists the probes present, with their design, USB ids and serial, and for each whether "
     "it can be opened and, if not, why and what to do; then exits.",
     true},
    {"--help", "", "Prints the options and the exit statuses.", true},
    {"--version", "", "Prints the version.", true},
};

// The order here is the order both the help text and the manual list the statuses in.
constexpr ExitRow kExitRows[] = {
    {kExitEnded,
     "Ended by SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break, the console closed, "
     "log off or shut down), the run closed as \"Close Port\" closes it; also after --list "
     "has listed the probes present (none included), --help and --version."},
    {kExitCannotRun,
     "The program's own timer or its signal pipe (on Windows: its console control handler) "
     "could not be made."},
    {kExitBadArguments, "Bad arguments; the usage goes to standard error."},
    {kExitProbeNotOpened,
     "The probe could not be opened: none plugged in, no permission, or held by another "
     "program (with --wait the program waits instead); or --list found no USB driver "
     "library to look with."},
    {kExitPortNotOpened,
     "The PC port could not be opened (missing, or held by another program), or the "
     "listener of --tcp or --rfc2217 could not be made (the address in use)."},
    {kExitRunEnded, "The probe stopped answering during the run."},
};

// Wrapped to kWidth for --help, and used as the first paragraph of the manual's DESCRIPTION.
constexpr std::string_view kDescription =
    "Bridges the debug probe's serial channel to a PC serial port, or to a TCP port, without "
    "a window: it opens the run as \"Open Serial Port\" does, with the port and the line given "
    "as options, and keeps it open until SIGINT, SIGTERM or SIGHUP closes it as \"Close Port\" "
    "does. The window's status texts go to standard error, one a line, and what was opened to "
    "standard output: \"Terminal port: <path>\" or \"Listening on 127.0.0.1:<port>\". The "
    "messages the window shows in a box go to standard error, their OK taken.";

constexpr std::string_view kProgram = "lanternway-bridge";
// The help text's line width, leads included.
constexpr std::size_t kWidth = 80;

// `text` broken at blanks into lines of at most `width` characters (a word
// longer than that stands alone on its line).
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  // Words are cut at single blanks and joined again with one; empty words from runs of blanks are
  // skipped, so spacing collapses. With width 10, "aaa bbb cccc" gives "aaa bbb" (7 characters),
  // then "cccc", since adding it would make 12.
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    // With no blank left, find gives npos and end becomes the text's size; at then passes the end
    // and the loop stops after this word.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // A line breaks only when it already holds a word, so a word wider than width still gets a
    // line of its own.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string TrimmedRight(std::string_view text) {
  // For an empty or all-blank text, find_last_not_of gives npos, and npos + 1 wraps to 0, giving
  // an empty string.
  return std::string(text.substr(0, text.find_last_not_of(' ') + 1));
}

// Each line of `text` wrapped, the first after `lead`, the others indented to
// its width.
std::string Hanging(std::string_view lead, std::string_view text) {
  std::string out;
  const std::string indent(lead.size(), ' ');
  bool first = true;
  // The text wraps in what kWidth leaves after the lead, and continuation lines start with blanks
  // as wide as the lead, so they line up under the first line's text.
  for (const std::string& line : Wrap(text, kWidth - lead.size())) {
    out += first ? std::string(lead) : indent;
    out += line;
    out += '\n';
    first = false;
  }
  // An empty text wraps to no lines, so the lead is printed alone, without trailing blanks.
  if (first) out += TrimmedRight(lead) + "\n";
  return out;
}

std::string Padded(std::string_view text, std::size_t width) {
  std::string padded(text);
  // At least one blank always follows the text: Padded("abc", 5) is "abc  ", and Padded("abcdef",
  // 5) is "abcdef ".
  padded.resize(std::max(width, text.size() + 1), ' ');
  return padded;
}

}  // namespace

std::span<const OptionRow> OptionRows() {
  return kOptionRows;
}

std::span<const ExitRow> ExitRows() {
  return kExitRows;
}

std::string_view Description() {
  return kDescription;
}

// Returns the run form, with each option not marked alone in brackets, as "[--baud RATE]". It also
// returns the alone form, the program followed by the alone options joined by " | ", as "--list |
// --help | --version".
std::vector<std::string> SynopsisForms() {
  std::string run(kProgram);
  std::string alone(kProgram);
  // The first alone option follows the program after a plain blank; each later one gets " | ".
  const char* separator = " ";
  for (const OptionRow& row : kOptionRows) {
    if (row.alone) {
      alone += separator;
      alone += row.option;
      separator = " | ";
    } else {
      run += " [";
      run += row.option;
      run += "]";
    }
  }
  return {run, alone};
}

std::string UsageLine() {
  std::string usage;
  std::string_view lead = "Usage: ";
  for (const std::string& form : SynopsisForms()) {
    // The options of a form wrap under its first, never inside brackets: the
    // blanks inside them are kept from Wrap until the lines are made.
    std::size_t depth = 0;
    std::string options;
    // Skips the program's name and the blank after it, since the lead given to Hanging already
    // holds them.
    for (const char c : std::string_view(form).substr(kProgram.size() + 1)) {
      if (c == '[') ++depth;
      if (c == ']') --depth;
      // Blanks inside brackets become the byte 0x1f, so Wrap sees "[--port COMn|PATH]" as one
      // word; the replace after Hanging turns them back into blanks.
      options += c == ' ' && depth > 0 ? '\x1f' : c;
    }
    std::string text = Hanging(std::string(lead) + std::string(kProgram) + " ", options);
    std::replace(text.begin(), text.end(), '\x1f', ' ');
    usage += text;
    // Seven blanks, the width of "Usage: ", so the second form lines up under the first.
    lead = "       ";
  }
  return usage;
}

std::string HelpText() {
  // Each column is as wide as its longest entry, never narrower than its heading, plus a gap of
  // two blanks.
  std::size_t optionWidth = std::string_view("option").size();
  std::size_t defaultWidth = std::string_view("default").size();
  for (const OptionRow& row : kOptionRows) {
    optionWidth = std::max(optionWidth, row.option.size());
    defaultWidth = std::max(defaultWidth, row.defaultValue.size());
  }
  optionWidth += 2;
  defaultWidth += 2;
  std::string help = UsageLine() + "\n";
  for (const std::string& line : Wrap(kDescription, kWidth)) help += line + "\n";
  help +=
      "\n  " + Padded("option", optionWidth) + Padded("default", defaultWidth) + "what it does\n";
  for (const OptionRow& row : kOptionRows) {
    // The lead holds both padded columns, so the description wraps in the third column under its
    // own start.
    help += Hanging("  " + Padded(row.option, optionWidth) + Padded(row.defaultValue, defaultWidth),
                    row.text);
  }
  help += "\nExit status:\n";
  for (const ExitRow& row : kExitRows) {
    // Status numbers take a column of three characters, or one more than their length for longer
    // numbers, since Padded always leaves a blank.
    help += Hanging("  " + Padded(std::to_string(row.status), 3), row.text);
  }
  return help;
}

}  // namespace app::console
