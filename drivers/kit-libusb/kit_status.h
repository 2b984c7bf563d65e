// Kit statuses for what libusb reports, and the texts of all kit statuses.
#pragma once

#include "usb/kit_api.h"

namespace kitusb {

// The kit status for a libusb result: either a call's return code (0 or a
// negative libusb_error) or the status of a finished transfer (a
// libusb_transfer_status, never negative). Both share 0 for success and are
// otherwise disjoint, so one mapping serves both.
KitStatus ToKitStatus(int libusbCode);

// Why a device could not be opened, for KitUnopenedDevices, from libusb_open's
// failure. On Windows libusb reaches a device only through WinUSB: a device
// without it fails with LIBUSB_ERROR_NOT_SUPPORTED, and a composite device
// none of whose interfaces has it with LIBUSB_ERROR_NOT_FOUND; both are
// KIT_NOT_SUPPORTED there.
KitStatus UnopenedReason(int libusbOpenError);

// A static text for any status, known or not.
const char* StatusText(KitStatus status);

}  // namespace kitusb
