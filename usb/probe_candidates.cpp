#include "usb/probe_candidates.h"

#include "usb/probe_link.h"

namespace usb {

bool OpenProbe() {
  TheProbeLink().devicesToPass.store(0);
  TheProbeLink().unopenedReason.store(KIT_SUCCESS);
  for (const ProbeCandidate& row : kProbeCandidates) {
    CurrentKind().store(row.kind);
    CurrentProfile().Load(row);
    if (OpenProbeByTag(kProbeTag)) {
      return true;
    }
  }
  CurrentKind().store(ProbeKind::NoProbe);
  CurrentProfile().Load(kProbeCandidates[0]);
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
