#pragma once

// --list: the probes present, one block each, as standard output shows them.

#include <string>
#include <vector>

#include "usb/probe_survey.h"

namespace app::console {

// A line per probe (its design, vendor:product ids, serial number and whether
// it can be opened), followed, for one that cannot, by an indented line saying
// why and what to do; "No probe found." when there is none.
std::string ProbeListText(const std::vector<usb::SurveyedProbe>& probes);

}  // namespace app::console
