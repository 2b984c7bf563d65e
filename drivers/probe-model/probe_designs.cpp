#include "drivers/probe-model/probe_designs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "usb/probe_candidate_table.h"

namespace probemodel {
namespace {

// What only a model of the device knows of a design, beside the program's
// candidate a user knows by `candidate`.
struct DeviceStrings {
  std::string_view candidate;
  const char* name;
  const char* manufacturer;
  const char* product;
  const char* serialNumber;
};

constexpr DeviceStrings kStrings[] = {
    {"Tessaro", "maker", "Lanternway emulation", "DEMO board debug probe", "LW0504A1"},
    {"KESTRA", "kestra", "Lanternway emulation", "KESTRA debug probe", "LW0042B2"},
    {"Voskar", "voskar", "Lanternway emulation", "VOSKAR debug probe", "LW0058C3"},
};

// The strings of a candidate; a candidate without them does not compile.
constexpr const DeviceStrings& StringsOf(const usb::ProbeCandidate& candidate) {
  for (const DeviceStrings& strings : kStrings) {
    if (strings.candidate == candidate.name) return strings;
  }
  throw std::logic_error("a probe candidate without a model");
}

constexpr ProbeDesign Modelled(const usb::ProbeCandidate& candidate) {
  const DeviceStrings& strings = StringsOf(candidate);
  return {strings.name,
          static_cast<std::uint16_t>(candidate.vendorId),
          static_cast<std::uint16_t>(candidate.productId),
          static_cast<std::uint8_t>(candidate.interfaceNumber),
          static_cast<std::uint8_t>(candidate.alternateSetting),
          static_cast<std::uint16_t>(candidate.packetSize),
          static_cast<std::uint8_t>(candidate.outPipe),
          static_cast<std::uint8_t>(candidate.inPipe),
          static_cast<std::uint32_t>(candidate.referenceClockHz),
          strings.manufacturer,
          strings.product,
          strings.serialNumber};
}

// One model for each candidate, in the program's order.
constexpr auto kDesigns = [] {
  std::array<ProbeDesign, std::size(usb::kProbeCandidates)> designs{};
  for (std::size_t i = 0; i < designs.size(); ++i) designs[i] = Modelled(usb::kProbeCandidates[i]);
  return designs;
}();

// Each product string names its design's kind as the candidate's marker does,
// so that a port's description shows it the same in both places.
static_assert(std::ranges::all_of(usb::kProbeCandidates,
                                  [](const usb::ProbeCandidate& candidate) {
                                    return std::string_view(StringsOf(candidate).product)
                                               .find(candidate.marker) != std::string_view::npos;
                                  }),
              "a model's product string carries its candidate's marker");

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
