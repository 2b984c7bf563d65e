#pragma once

// The probe designs the program knows, as a USB host sees them, in the order
// the program tries them. The one table of them: the program opens probes by
// it, and the probe models (drivers/probe-model) and the debugger library for
// real probes draw their designs from it too. So it includes nothing of the
// program and holds only constants.

#include <cstdint>

namespace usb {

// Which kind of probe a candidate is: a maker's probe whose channel does not
// answer is reset into new firmware, an open design is not. NoProbe: none is
// open.
enum class ProbeKind : std::uint8_t { MakerProbe = 0, OpenDesign = 1, NoProbe = 2 };

// One row of the candidate table. Whole 32-bit words, as the profile that
// loads a row keeps them.
struct ProbeCandidate {
  ProbeKind kind;
  std::int32_t vendorId;
  std::int32_t productId;
  std::int32_t interfaceNumber;  // the serial-capture interface; interface 0 comes first
  std::int32_t alternateSetting;
  std::int32_t packetSize;        // of both bulk pipes
  std::int32_t outPipe;           // endpoint addresses
  std::int32_t inPipe;            // bit 0x80: an IN endpoint
  std::int32_t referenceClockHz;  // of the probe's UART
  const char* name;               // the design, as a user knows it
  // The design's kind in capitals, which the debugger library puts in the
  // description of the probe's port and the device's product string carries.
  const char* marker;
};

inline constexpr ProbeCandidate kProbeCandidates[] = {
    {ProbeKind::MakerProbe, 0x1357, 0x0504, 1, 0, 64, 0x01, 0x83, 30'000'000, "Tessaro", "DEMO"},
    {ProbeKind::OpenDesign, 0x15A2, 0x0042, 1, 0, 32, 0x03, 0x84, 24'000'000, "KESTRA", "KESTRA"},
    {ProbeKind::OpenDesign, 0x15A2, 0x0058, 1, 0, 32, 0x03, 0x84, 24'000'000, "Voskar", "VOSKAR"},
};

}  // namespace usb
