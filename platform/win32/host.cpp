#include <windows.h>

#include <cstdint>

#include "platform/host_version.h"

namespace platform {
namespace {

// What Windows reports of itself. Without a manifest that names newer
// releases, Windows 8.1 and later report 6.2; the classification puts every
// release from 6.0 on in one class, so that does not matter here.
class Win32Version final : public HostVersionQuery {
 public:
  HostVersion Query() override {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    HostVersion version;
    if (GetVersionExA(&info) != 0) {
      version.platformId = info.dwPlatformId;
      version.majorVersion = info.dwMajorVersion;
      version.minorVersion = info.dwMinorVersion;
    }
    return version;
  }
};

constinit Win32Version gVersion;
constinit Seam<HostVersionQuery> gVersionSeam{gVersion};

}  // namespace

Seam<HostVersionQuery>& HostVersionSeam() {
  return gVersionSeam;
}

}  // namespace platform
