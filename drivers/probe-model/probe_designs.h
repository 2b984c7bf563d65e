#pragma once

// The probe designs as a USB host sees them: ids, the serial-capture interface
// with its two bulk pipes, the UART's reference clock and the strings the
// device reports. The simulated kit and the emulated USB probe both describe
// their probes from this table, which takes all but the strings from the
// program's candidate table (usb/probe_candidate_table.h).

#include <cstdint>
#include <span>
#include <string_view>

namespace probemodel {

struct ProbeDesign {
  const char* name;  // how a configuration or a command line names it
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::uint8_t interfaceNumber;  // the serial-capture interface; interface 0 comes first
  std::uint8_t alternateSetting;
  std::uint16_t packetSize;  // of both bulk pipes
  std::uint8_t outPipe;      // endpoint addresses
  std::uint8_t inPipe;
  std::uint32_t referenceClockHz;  // of the probe's UART
  const char* manufacturer;
  const char* product;  // carries the candidate's marker, the design's kind in capitals
  const char* serialNumber;
};

// The maker's probe, then the two open designs, in the order the program
// tries them.
std::span<const ProbeDesign> ProbeDesigns();

// "maker", "kestra" or "voskar" (also "open-a" and "open-b" for the two open
// designs); null for any other name.
const ProbeDesign* ProbeDesignNamed(std::string_view name);

}  // namespace probemodel
