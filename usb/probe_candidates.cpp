#include "usb/probe_candidates.h"

#include "usb/probe_link.h"

namespace usb {
namespace {

constinit ProbeDeviceProfile gProfile;
constinit std::atomic<ProbeDesign> gDesign{ProbeDesign::NoProbe};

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
std::atomic<ProbeDesign>& CurrentDesign() {
  return gDesign;
}

bool OpenProbe() {
  TheProbeLink().devicesToPass.store(0);
  TheProbeLink().unopenedReason.store(KIT_SUCCESS);
  for (const ProbeCandidate& row : kProbeCandidates) {
    gDesign.store(row.design);
    gProfile.Load(row);
    if (OpenProbeByTag(kProbeTag)) {
      return true;
    }
  }
  gDesign.store(ProbeDesign::NoProbe);
  gProfile.Load(kProbeCandidates[0]);
  return false;
}

bool OpenNextProbe() {
  ProbeLink& link = TheProbeLink();
  // Nothing to look for when the kit offered no device beyond the one taken.
  if (link.devicesOffered.load() <= link.devicesToPass.load() + 1) {
    return false;
  }
  link.devicesToPass.fetch_add(1);
  return OpenProbeByTag(kProbeTag);
}

}  // namespace usb
