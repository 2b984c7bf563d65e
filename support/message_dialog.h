#pragma once

#include <cstdint>
#include <string>

#include "platform/message_dialog.h"

namespace support {

// Shows the platform's modal message dialog and returns its modal result. A
// dialog that cannot be shown (PlatformError) gives 2, the cancel result; any
// other exception passes to the caller.
std::uint16_t GuardedMessageDlg(const std::string& text, platform::DialogKind kind,
                                platform::DialogButtons buttons, std::int32_t helpContext);

}  // namespace support
