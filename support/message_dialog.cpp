/*
 * Shows the platform's message dialog, turning a failure to show it into the cancel result.
 */
#include "support/message_dialog.h"

#include "platform/errors.h"

namespace support {

std::uint16_t GuardedMessageDlg(const std::string& text, platform::DialogKind kind,
                                platform::DialogButtons buttons, std::int32_t helpContext) {
  try {
    return platform::ShowMessageDialog(text, kind, buttons, helpContext);
  } catch (const platform::PlatformError&) {
    // Any exception other than PlatformError is not caught here.
    return platform::kResultCancel;
  }
}

}  // namespace support
