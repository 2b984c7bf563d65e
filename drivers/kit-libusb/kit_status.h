// Kit statuses for what libusb reports.
#pragma once

#include <libusb.h>

#include "usb/kit_api.h"

namespace kitusb {

// The kit status for a libusb call's return code: 0 or a negative
// libusb_error.
KitStatus FromLibusbError(int libusbError);
// The kit status for the status of a finished transfer.
KitStatus FromTransferStatus(libusb_transfer_status status);

// Why a device could not be opened, for KitUnopenedDevices, from libusb_open's
// failure. On Windows libusb reaches a device only through WinUSB: a device
// without it fails with LIBUSB_ERROR_NOT_SUPPORTED, and a composite device
// none of whose interfaces has it with LIBUSB_ERROR_NOT_FOUND; both are
// KIT_NOT_SUPPORTED there.
KitStatus UnopenedReason(int libusbOpenError);

}  // namespace kitusb
