#pragma once

#include <cstdint>

#include "platform/host_version.h"

namespace support {

// Classes of host, as the USB driver library binding tells them apart:
// 0 Win32s, 1 Windows 95, 2 Windows 98, 3 Windows Me, 4 NT 4.0 and earlier,
// 5 XP (5.1), 6 2000 (5.0), 7 Server 2003 (5.2), 8 everything else.
std::uint8_t ClassifyHost(const platform::HostVersion& version);

// The class of the host this process runs on.
std::uint8_t HostOsClass();

}  // namespace support
