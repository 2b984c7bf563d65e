#include "drivers/probe-model/probe_designs.h"

#include <array>

namespace probemodel {
namespace {

constexpr std::array<ProbeDesign, 3> kDesigns{{
    {"maker", 0x1357, 0x0504, 1, 0, 64, 0x01, 0x83, 30'000'000, "Lanternway emulation",
     "DEMO board debug probe", "LW0504A1"},
    {"kestra", 0x15A2, 0x0042, 1, 0, 32, 0x03, 0x84, 24'000'000, "Lanternway emulation",
     "KESTRA debug probe", "LW0042B2"},
    {"voskar", 0x15A2, 0x0058, 1, 0, 32, 0x03, 0x84, 24'000'000, "Lanternway emulation",
     "VOSKAR debug probe", "LW0058C3"},
}};

}  // namespace

std::span<const ProbeDesign> ProbeDesigns() {
  return kDesigns;
}

const ProbeDesign* ProbeDesignNamed(std::string_view name) {
  if (name == "open-a") name = "kestra";
  if (name == "open-b") name = "voskar";
  for (const ProbeDesign& design : kDesigns) {
    if (name == design.name) return &design;
  }
  return nullptr;
}

}  // namespace probemodel
