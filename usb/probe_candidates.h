#pragma once

#include "usb/probe_link.h"
#include "usb/probe_profile.h"

namespace usb {

// Tries the candidates in order: the maker's probe, then the two open designs.
// On success the profile keeps the row that answered and the design says which
// kind it is; on failure the profile is row 1 again and the design NoProbe.
bool OpenProbe();

}  // namespace usb
