#pragma once

// The probe candidate in use: its USB ids, interface, pipes, packet size and
// UART clock, and which kind of probe it is. Read by the kit's callback
// thread and the receive thread, written by the window's thread; every field
// is a whole 32-bit word.

#include <atomic>
#include <cstdint>

#include "usb/probe_candidate_table.h"

namespace usb {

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

// The process's current profile (row 1 at start) and the kind of probe it
// belongs to (NoProbe at start).
ProbeDeviceProfile& CurrentProfile();
std::atomic<ProbeKind>& CurrentKind();

}  // namespace usb
