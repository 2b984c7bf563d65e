#pragma once

// The probe candidate in use: its USB ids, interface, pipes, packet size and
// UART clock, and which kind of probe it is. Read by the kit's callback
// thread and the receive thread, written by the window's thread; every field
// is a whole 32-bit word.

#include <atomic>
#include <cstdint>

namespace usb {

enum class ProbeDesign : std::uint8_t { MakerProbe = 0, OpenDesign = 1, NoProbe = 2 };

// One row of the candidate table.
struct ProbeCandidate {
  ProbeDesign design;
  std::int32_t vendorId;
  std::int32_t productId;
  std::int32_t interfaceNumber;
  std::int32_t alternateSetting;
  std::int32_t packetSize;
  std::int32_t outPipe;
  std::int32_t inPipe;  // bit 0x80: an IN endpoint
  std::int32_t referenceClockHz;
  const char* name;  // the design, as a user knows it
};

inline constexpr ProbeCandidate kProbeCandidates[] = {
    {ProbeDesign::MakerProbe, 0x1357, 0x0504, 1, 0, 64, 1, 0x83, 30'000'000, "Tessaro"},
    {ProbeDesign::OpenDesign, 0x15A2, 0x0042, 1, 0, 32, 3, 0x84, 24'000'000, "KESTRA"},
    {ProbeDesign::OpenDesign, 0x15A2, 0x0058, 1, 0, 32, 3, 0x84, 24'000'000, "Voskar"},
};

struct ProbeDeviceProfile {
  std::atomic<std::int32_t> vendorId{kProbeCandidates[0].vendorId};
  std::atomic<std::int32_t> productId{kProbeCandidates[0].productId};
  std::atomic<std::int32_t> interfaceNumber{kProbeCandidates[0].interfaceNumber};
  std::atomic<std::int32_t> alternateSetting{kProbeCandidates[0].alternateSetting};
  std::atomic<std::int32_t> packetSize{kProbeCandidates[0].packetSize};
  std::atomic<std::int32_t> outPipe{kProbeCandidates[0].outPipe};
  std::atomic<std::int32_t> inPipe{kProbeCandidates[0].inPipe};
  std::atomic<std::int32_t> referenceClockHz{kProbeCandidates[0].referenceClockHz};

  // Loads all eight fields of a row.
  void Load(const ProbeCandidate& row);
};

// The process's current profile (row 1 at start) and design (NoProbe at start).
ProbeDeviceProfile& CurrentProfile();
std::atomic<ProbeDesign>& CurrentDesign();

}  // namespace usb
