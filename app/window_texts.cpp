#include "app/window_texts.h"

#include "usb/kit_api.h"

namespace app {

const char* const kMakerUrl = LANTERNWAY_MAKER_URL;
const char* const kVendorUrl = LANTERNWAY_VENDOR_URL;

const char* UnopenedProbeAdvice(std::uint32_t reason) {
  switch (reason) {
    case KIT_SUCCESS:
      return nullptr;
#if defined(_WIN32)
    // WinUSB opens a device for one program at a time.
    case KIT_ACCESS_DENIED:
#else
    case KIT_ACCESS_DENIED:
      return kProbeNoPermission;
#endif
    case KIT_BUSY:
      return kProbeHeldElsewhere;
#if defined(_WIN32)
    case KIT_NOT_SUPPORTED:
      // libusb reaches a device on Windows only through WinUSB.
      return kProbeWithoutWinUsb;
#endif
    default:
      return kProbeNotOpened;
  }
}

}  // namespace app
