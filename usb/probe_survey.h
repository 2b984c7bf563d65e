#pragma once

// The probes present, as a list of them shows them: each device with the ids
// of a probe candidate, its serial number, and whether this program could open
// its channel, or why not. Looked for the way the open looks for them, but
// nothing is taken: no frame is written, no pipe reset and no device reset, so
// a run of another program on a probe goes on undisturbed.

#include <cstdint>
#include <string>
#include <vector>

#include "usb/kit_api.h"
#include "usb/probe_profile.h"

namespace usb {

struct SurveyedProbe {
  const ProbeCandidate* candidate = nullptr;  // the row whose ids it has
  // Empty when it could not be read: a device that could not be opened, or a
  // driver library that cannot tell.
  std::string serial;
  // KIT_SUCCESS when its channel's interface could be claimed; otherwise why
  // not (KIT_ACCESS_DENIED, KIT_BUSY, KIT_NOT_SUPPORTED, ...).
  KitStatus openable = KIT_SUCCESS;
};

// Looks for each candidate's devices in turn, with the USB driver library
// bound; none while it is not. Takes a few hundred milliseconds a candidate.
std::vector<SurveyedProbe> SurveyProbes();

}  // namespace usb
