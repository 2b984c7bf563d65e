#include "app/window_texts.h"

namespace app {

const char* const kMakerUrl = LANTERNWAY_MAKER_URL;
const char* const kVendorUrl = LANTERNWAY_VENDOR_URL;

}  // namespace app
