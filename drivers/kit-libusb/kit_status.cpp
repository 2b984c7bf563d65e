/*
 * Translates what libusb reports into kit statuses: the return codes of its calls, the final
 * status of asynchronous transfers and, for the count of unopened devices, why an open failed. Any
 * code with no kit counterpart becomes KIT_FAILED.
 */
#include "drivers/kit-libusb/kit_status.h"

namespace kitusb {

KitStatus FromLibusbError(int libusbError) {
  switch (libusbError) {
    case LIBUSB_SUCCESS:
      return KIT_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
      return KIT_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
      return KIT_DEVICE_GONE;
    case LIBUSB_ERROR_PIPE:
      return KIT_STALL;
    case LIBUSB_ERROR_OVERFLOW:
      return KIT_OVERFLOW;
    case LIBUSB_ERROR_ACCESS:
      return KIT_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY:
      return KIT_BUSY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return KIT_NOT_SUPPORTED;
    // Every other libusb error, such as LIBUSB_ERROR_IO or LIBUSB_ERROR_NO_MEM, has no kit status
    // of its own.
    default:
      return KIT_FAILED;
  }
}

KitStatus FromTransferStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return KIT_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return KIT_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return KIT_DEVICE_GONE;
    case LIBUSB_TRANSFER_CANCELLED:
      return KIT_CANCELLED;
    case LIBUSB_TRANSFER_STALL:
      return KIT_STALL;
    case LIBUSB_TRANSFER_OVERFLOW:
      return KIT_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
      return KIT_FAILED;
  }
  return KIT_FAILED;  // a status this libusb does not know
}

KitStatus UnopenedReason(int libusbOpenError) {
#if defined(_WIN32)
  if (libusbOpenError == LIBUSB_ERROR_NOT_FOUND) {
    return KIT_NOT_SUPPORTED;
  }
#endif
  // On other platforms, and for every other code on Windows, the plain mapping holds.
  return FromLibusbError(libusbOpenError);
}

}  // namespace kitusb
