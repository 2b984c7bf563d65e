#include "drivers/kit-libusb/kit_status.h"

#include <libusb.h>

namespace kitusb {

KitStatus ToKitStatus(int libusbCode) {
  switch (libusbCode) {
    case LIBUSB_SUCCESS:  // also LIBUSB_TRANSFER_COMPLETED
      return KIT_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_TRANSFER_TIMED_OUT:
      return KIT_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_TRANSFER_NO_DEVICE:
      return KIT_DEVICE_GONE;
    case LIBUSB_TRANSFER_CANCELLED:
      return KIT_CANCELLED;
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_TRANSFER_STALL:
      return KIT_STALL;
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_TRANSFER_OVERFLOW:
      return KIT_OVERFLOW;
    case LIBUSB_ERROR_ACCESS:
      return KIT_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY:
      return KIT_BUSY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return KIT_NOT_SUPPORTED;
    default:
      return KIT_FAILED;
  }
}

KitStatus UnopenedReason(int libusbOpenError) {
#if defined(_WIN32)
  if (libusbOpenError == LIBUSB_ERROR_NOT_FOUND) {
    return KIT_NOT_SUPPORTED;
  }
#endif
  return ToKitStatus(libusbOpenError);
}

const char* StatusText(KitStatus status) {
  switch (status) {
    case KIT_SUCCESS:
      return "Success";
    case KIT_INVALID_PARAMETER:
      return "Invalid parameter";
    case KIT_NOT_SUPPORTED:
      return "Not supported by this driver library";
    case KIT_FAILED:
      return "The USB operation failed";
    case KIT_INSUFFICIENT_RESOURCES:
      return "Insufficient resources";
    case KIT_BUSY:
      return "The device or interface is busy";
    case KIT_STALL:
      return "The endpoint stalled";
    case KIT_ACCESS_DENIED:
      return "Access to the USB device was denied";
    case KIT_OVERFLOW:
      return "The device sent more data than was asked for";
    case KIT_CANCELLED:
      return "The transfer was cancelled";
    case KIT_NOT_INITIALIZED:
      return "The driver is not initialized";
    case KIT_DEVICE_GONE:
      return "The USB device is no longer attached";
    case KIT_TIMEOUT:
      return "The transfer timed out";
    default:
      return "Unrecognized status";
  }
}

}  // namespace kitusb
