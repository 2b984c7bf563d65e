#pragma once

// The demo configuration: the file kitsim-demo.conf beside the library names
// the simulated probes the demo plugs in, one a line, by the probe model's
// names (maker, kestra, voskar; open-a and open-b, the open designs' older
// names). Lines may end in CRLF; blank lines and everything from a '#' on are
// ignored. A line `pacing <bytes a second>` gives every demo probe's UART a
// fixed pace (0: no pacing), `pacing line` lets it follow the line settings,
// as it does without one. For tests only, `journal <path>` appends to that
// file a line for every driver the program opens and closes, every command
// frame it writes, and the library's unload: what a test outside the process
// reads to tell how the program ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/probe-model/probe_designs.h"

namespace kitsim {

struct DemoConfig {
  // Never empty: one maker's probe when the configuration names none.
  std::vector<const probemodel::ProbeDesign*> probes;
  std::optional<std::uint32_t> pacing;  // none: the UARTs follow the line
  std::string journal;                  // empty: none
};

// The configuration in `text`. Every line that is not understood adds one
// line to `complaints`: "<source>:<line number>: <what>".
DemoConfig ParseDemoConfig(std::string_view text, std::string_view source,
                           std::vector<std::string>& complaints);

// More than any list of probes needs; the rest of a larger file is left.
inline constexpr std::size_t kLargestDemoConfig = std::size_t{64} * 1024;

// The configuration in the file at `path`; none when no such file exists.
// The file is opened without waiting and read only when it is a regular file:
// a FIFO or a device under that name, or a file that cannot be read, adds a
// complaint and gives the configuration of an empty file.
std::optional<DemoConfig> ReadDemoConfig(const std::string& path,
                                         std::vector<std::string>& complaints);

}  // namespace kitsim
