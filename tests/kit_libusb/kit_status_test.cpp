#include <gtest/gtest.h>

#include <libusb.h>

#include "drivers/kit-libusb/kit_status.h"

namespace {

// Calls' error codes and transfers' statuses are two enums whose numbers
// overlap (LIBUSB_TRANSFER_TIMED_OUT is 2, an error code never positive):
// each has its own mapping.
TEST(KitLibusbStatus, LibusbErrorsAndTransferStatusesMapToKitStatuses) {
  const struct {
    int error;
    KitStatus kit;
  } errors[] = {
      {LIBUSB_SUCCESS, KIT_SUCCESS},
      {LIBUSB_ERROR_TIMEOUT, KIT_TIMEOUT},
      {LIBUSB_ERROR_NO_DEVICE, KIT_DEVICE_GONE},
      {LIBUSB_ERROR_PIPE, KIT_STALL},
      {LIBUSB_ERROR_OVERFLOW, KIT_OVERFLOW},
      {LIBUSB_ERROR_ACCESS, KIT_ACCESS_DENIED},
      {LIBUSB_ERROR_BUSY, KIT_BUSY},
      {LIBUSB_ERROR_NOT_SUPPORTED, KIT_NOT_SUPPORTED},
      {LIBUSB_ERROR_IO, KIT_FAILED},
      {LIBUSB_ERROR_NOT_FOUND, KIT_FAILED},
      {LIBUSB_ERROR_INTERRUPTED, KIT_FAILED},
      {LIBUSB_ERROR_OTHER, KIT_FAILED},
      {2, KIT_FAILED},  // not an error code
  };
  for (const auto& c : errors) {
    EXPECT_EQ(kitusb::FromLibusbError(c.error), c.kit) << "libusb error " << c.error;
  }
  const struct {
    libusb_transfer_status status;
    KitStatus kit;
  } statuses[] = {
      {LIBUSB_TRANSFER_COMPLETED, KIT_SUCCESS},     {LIBUSB_TRANSFER_TIMED_OUT, KIT_TIMEOUT},
      {LIBUSB_TRANSFER_NO_DEVICE, KIT_DEVICE_GONE}, {LIBUSB_TRANSFER_CANCELLED, KIT_CANCELLED},
      {LIBUSB_TRANSFER_STALL, KIT_STALL},           {LIBUSB_TRANSFER_OVERFLOW, KIT_OVERFLOW},
      {LIBUSB_TRANSFER_ERROR, KIT_FAILED},
  };
  for (const auto& c : statuses) {
    EXPECT_EQ(kitusb::FromTransferStatus(c.status), c.kit) << "transfer status " << c.status;
  }
}

// What KitUnopenedDevices tells of a device libusb_open refused, which the
// window turns into its remedy: the udev rule, or WinUSB.txt on Windows.
TEST(KitLibusbStatus, OpenFailuresGiveTheReasonTheWindowNamesARemedyFor) {
#if defined(_WIN32)
  constexpr KitStatus kCompositeWithoutWinUsb = KIT_NOT_SUPPORTED;
#else
  constexpr KitStatus kCompositeWithoutWinUsb = KIT_FAILED;
#endif
  const struct {
    int libusb;
    KitStatus reason;
  } cases[] = {
      {LIBUSB_ERROR_ACCESS, KIT_ACCESS_DENIED},         // no permission; on Windows held elsewhere
      {LIBUSB_ERROR_BUSY, KIT_BUSY},                    // held elsewhere
      {LIBUSB_ERROR_NOT_SUPPORTED, KIT_NOT_SUPPORTED},  // no WinUSB bound
      {LIBUSB_ERROR_NOT_FOUND, kCompositeWithoutWinUsb},
      {LIBUSB_ERROR_IO, KIT_FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kitusb::UnopenedReason(c.libusb), c.reason) << "libusb code " << c.libusb;
  }
}

}  // namespace
