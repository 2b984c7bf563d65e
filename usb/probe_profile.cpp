/*
 * Holds the process's single profile and probe kind. Load copies a row's eight numbers with
 * separate relaxed stores, so a reader on another thread may see fields from two rows while a Load
 * runs.
 */
#include "usb/probe_profile.h"

namespace usb {
namespace {

// The constinit atomics take row 1's values, so the profile is valid before any code runs.
constinit ProbeDeviceProfile gProfile;
constinit std::atomic<ProbeKind> gKind{ProbeKind::NoProbe};

}  // namespace

void ProbeDeviceProfile::Load(const ProbeCandidate& row) {
  vendorId.store(row.vendorId, std::memory_order_relaxed);
  productId.store(row.productId, std::memory_order_relaxed);
  interfaceNumber.store(row.interfaceNumber, std::memory_order_relaxed);
  alternateSetting.store(row.alternateSetting, std::memory_order_relaxed);
  packetSize.store(row.packetSize, std::memory_order_relaxed);
  outPipe.store(row.outPipe, std::memory_order_relaxed);
  inPipe.store(row.inPipe, std::memory_order_relaxed);
  referenceClockHz.store(row.referenceClockHz, std::memory_order_relaxed);
}

ProbeDeviceProfile& CurrentProfile() {
  return gProfile;
}
std::atomic<ProbeKind>& CurrentKind() {
  return gKind;
}

}  // namespace usb
