// Kit statuses for what libusb reports, and the texts of all kit statuses.
#pragma once

#include "usb/kit_api.h"

namespace kitusb {

// The kit status for a libusb result: either a call's return code (0 or a
// negative libusb_error) or the status of a finished transfer (a
// libusb_transfer_status, never negative). Both share 0 for success and are
// otherwise disjoint, so one mapping serves both.
KitStatus ToKitStatus(int libusbCode);

// A static text for any status, known or not.
const char* StatusText(KitStatus status);

}  // namespace kitusb
