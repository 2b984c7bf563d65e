/*
 * Maps the host's reported platform id and version numbers to the class codes the header lists,
 * and classifies the running host.
 */
#include "support/host_os.h"

namespace support {

std::uint8_t ClassifyHost(const platform::HostVersion& version) {
  switch (version.platformId) {
    case 0:
      return 0;
    case 1:
      // Platform 1 is told apart only by minor version, and an unlisted minor gives 8.
      switch (version.minorVersion) {
        case 0:
          return 1;
        case 10:
          return 2;
        case 90:
          return 3;
        default:
          return 8;
      }
    case 2:
      // Only major version 5 is split by minor version; for example, 5.1 gives 5.
      if (version.majorVersion < 5) return 4;
      if (version.majorVersion > 5) return 8;
      switch (version.minorVersion) {
        case 0:
          return 6;
        case 1:
          return 5;
        case 2:
          return 7;
        default:
          return 8;
      }
    default:
      return 8;
  }
}

std::uint8_t HostOsClass() {
  return ClassifyHost(platform::QueryHostVersion());
}

}  // namespace support
