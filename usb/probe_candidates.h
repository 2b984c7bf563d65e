#pragma once

#include "usb/probe_link.h"
#include "usb/probe_profile.h"

namespace usb {

// Tries the candidates in order: the maker's probe, then the two open designs.
// On success the profile keeps the row that answered and CurrentKind() says
// which kind it is; on failure the profile is row 1 again and the kind NoProbe.
bool OpenProbe();
// Opens the next device with the ids of the row open now, passing over one
// more of them, in the kit's order, than the open before; false when there is
// none (at once, without a search, when the kit offered no further one). For
// a device that fails the channel's check beside one that may not.
bool OpenNextProbe();

}  // namespace usb
