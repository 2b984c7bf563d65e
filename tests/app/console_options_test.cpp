// The headless bridge's command line: argument lists it takes, with the
// settings they give, and those it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console/options.h"

namespace {

using app::console::Options;
using app::console::ParseOptions;

// One accepted argument list and the settings it must give. `port` is the COM number and `path`
// the device path given in its place. Stop bits have no column because every case expects 1.
struct Taken {
  std::vector<std::string> arguments;
  Options::Action action;
  std::uint16_t port;
  std::string path;
  std::int32_t baud;
  char parity;
  std::uint16_t bits;
};

TEST(ConsoleOptions, TakesTheWindowsChoicesAndDefaultsToItsInitialOnes) {
  using enum Options::Action;
  // The empty list shows the defaults: port 8, 115200 baud, parity 'N', 8 bits. A path leaves
  // `port` at 8 and fills `path`. A later COM name sets the number again and empties `path`, as in
  // the /dev/ttyS0-then-COM2 row. The options beside -h are still parsed, so the 2400-baud row
  // keeps 2400 under kHelp.
  const Taken cases[] = {
      {{}, kRun, 8, "", 115200, 'N', 8},
      {{"--port", "COM3"}, kRun, 3, "", 115200, 'N', 8},
      {{"--port=com12"}, kRun, 12, "", 115200, 'N', 8},
      {{"--port", "COM255"}, kRun, 255, "", 115200, 'N', 8},
      {{"--port", "/dev/ttyUSB0"}, kRun, 8, "/dev/ttyUSB0", 115200, 'N', 8},
      // A relative path, even one named like a port, is a path.
      {{"--port", "./COM3"}, kRun, 8, "./COM3", 115200, 'N', 8},
      {{"--port", "COMX"}, kRun, 8, "COMX", 115200, 'N', 8},
      // The last of an option given twice counts; a number after a path
      // names the port again.
      {{"--port", "/dev/ttyS0", "--port", "COM2"}, kRun, 2, "", 115200, 'N', 8},
      {{"--baud", "1200"}, kRun, 8, "", 1200, 'N', 8},
      {{"--baud=57600", "--baud", "9600"}, kRun, 8, "", 9600, 'N', 8},
      {{"--bits", "9", "--parity", "even"}, kRun, 8, "", 115200, 'E', 9},
      {{"--parity=ODD", "--bits=8"}, kRun, 8, "", 115200, 'O', 8},
      {{"--parity", "none"}, kRun, 8, "", 115200, 'N', 8},
      {{"--help"}, kHelp, 8, "", 115200, 'N', 8},
      {{"--baud", "2400", "-h"}, kHelp, 8, "", 2400, 'N', 8},
      {{"--version"}, kVersion, 8, "", 115200, 'N', 8},
      {{"--version", "--help"}, kHelp, 8, "", 115200, 'N', 8},
  };
  // Each argument is appended after a space, so an empty list traces as just "arguments:".
  for (const Taken& taken : cases) {
    std::string shown;
    for (const std::string& argument : taken.arguments) shown += " " + argument;
    SCOPED_TRACE("arguments:" + shown);
    const auto parsed = ParseOptions(taken.arguments);
    // An ASSERT inside the loop ends the whole test. Once one list is refused, no later case runs.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.action, taken.action);
    EXPECT_EQ(parsed.options.settings.PortNumber, taken.port);
    EXPECT_EQ(parsed.options.path, taken.path);
    EXPECT_EQ(parsed.options.settings.BaudRate, taken.baud);
    EXPECT_EQ(parsed.options.settings.ParityLetter, taken.parity);
    EXPECT_EQ(parsed.options.settings.DataBits, taken.bits);
    // Stop bits are checked on every case even though no option sets them; --stop is refused in
    // the next test but one.
    EXPECT_EQ(parsed.options.settings.StopBits, 1);
  }
}

// Listener options and the host and port they give. When no host is given, the listener binds
// 127.0.0.1. Port 0 passes through unchanged. The refusal text reads it as "a free one".
TEST(ConsoleOptions, TakesAListenerInThePlaceOfThePcPort) {
  using enum Options::Network;
  // A row of listener arguments with the mode, host and port it must give. With no listener option
  // the mode is kNone, the host empty and the port 0.
  const struct {
    std::vector<std::string> arguments;
    Options::Network network;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {{}, kNone, "", 0},
      // Only this machine, unless a host is given.
      {{"--tcp", "7000"}, kTcp, "127.0.0.1", 7000},
      {{"--tcp=0"}, kTcp, "127.0.0.1", 0},
      {{"--tcp", "0.0.0.0:65535"}, kTcp, "0.0.0.0", 65535},
      {{"--rfc2217", "localhost:2217"}, kRfc2217, "localhost", 2217},
      {{"--rfc2217", "[::1]:2217"}, kRfc2217, "::1", 2217},
      {{"--tcp", "7000", "--tcp", "[::]:7001"}, kTcp, "::", 7001},
  };
  // Brackets around an address with colons are stripped: "[::1]:2217" gives host "::1". As with
  // --port, the last --tcp counts.
  for (const auto& taken : cases) {
    std::string shown;
    for (const std::string& argument : taken.arguments) shown += " " + argument;
    SCOPED_TRACE("arguments:" + shown);
    const auto parsed = ParseOptions(taken.arguments);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.network, taken.network);
    EXPECT_EQ(parsed.options.listenHost, taken.host);
    EXPECT_EQ(parsed.options.listenPort, taken.port);
  }
}

// Each refused list and the whole error text expected for it. The wording itself is checked, not
// just that an error occurred. COM0, COM256 and an overlong number all give the same range
// message. Any two of --port, --tcp and --rfc2217 are refused in the order given. Help does not
// excuse a bad value after it.
TEST(ConsoleOptions, RefusesWhatTheWindowDoesNotOfferAndSaysWhy) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--port"}, "--port needs a value"},
      {{"--port="}, "--port needs a port name or a path"},
      {{"--port", "COM0"}, "--port COM0: ports are COM1 to COM255"},
      {{"--port", "COM256"}, "--port COM256: ports are COM1 to COM255"},
      {{"--port", "COM99999999999"}, "--port COM99999999999: ports are COM1 to COM255"},
      {{"--baud", "300"}, "--baud 300: one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
      {{"--baud", "115200x"},
       "--baud 115200x: one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
      {{"--baud", "-1200"},
       "--baud -1200: one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
      {{"--baud"}, "--baud needs a value"},
      {{"--bits", "7"}, "--bits 7: 8 or 9"},
      {{"--parity", "mark"}, "--parity mark: none, even or odd"},
      {{"--stop", "2"}, "unknown option --stop"},
      {{"--tcp", "70000"}, "--tcp 70000: [HOST:]PORT, PORT 0 to 65535 (0: a free one)"},
      {{"--tcp", "-1"}, "--tcp -1: [HOST:]PORT, PORT 0 to 65535 (0: a free one)"},
      {{"--tcp", "localhost:"}, "--tcp localhost:: [HOST:]PORT, PORT 0 to 65535 (0: a free one)"},
      {{"--rfc2217", ":7000"}, "--rfc2217 :7000: the host before the colon is missing"},
      {{"--tcp", "::1:7000"},
       "--tcp ::1:7000: an address with colons goes in brackets, as [::1]:7000"},
      {{"--tcp", "[]:7000"},
       "--tcp []:7000: an address with colons goes in brackets, as [::1]:7000"},
      // One option names the PC port, whichever comes first.
      {{"--tcp", "7000", "--port", "COM3"}, "--tcp and --port exclude each other"},
      {{"--port", "COM3", "--rfc2217", "7000"}, "--port and --rfc2217 exclude each other"},
      {{"--rfc2217=7000", "--tcp=7001"}, "--rfc2217 and --tcp exclude each other"},
      {{"-p", "COM3"}, "unknown option -p"},
      {{"COM3"}, "unexpected argument COM3"},
      // Help is not given over arguments that are wrong.
      {{"--help", "--baud", "10"},
       "--baud 10: one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
  };
  // EXPECT rather than ASSERT lets every refusal be checked even after one mismatch; the trace
  // names the list that failed.
  for (const auto& refused : cases) {
    std::string shown;
    for (const std::string& argument : refused.arguments) shown += " " + argument;
    SCOPED_TRACE("arguments:" + shown);
    // Only `error` is compared; the options returned beside a refusal are not checked.
    EXPECT_EQ(ParseOptions(refused.arguments).error, refused.error);
  }
}

}  // namespace
