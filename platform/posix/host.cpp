/*
 * Reports the host's version through the version seam. platformId is always the POSIX id, and the
 * major and minor numbers come from the leading numbers of uname's release string, as
 * default-constructed when uname fails. For example, release "6.8.0-rc1" gives 6 and 8.
 */
#include <sys/utsname.h>

#include <cstdint>

#include "platform/host_version.h"

namespace platform {
namespace {

// Reads decimal digits at cursor and leaves it on the first non-digit, so no digits gives 0.
std::uint32_t LeadingNumber(const char*& cursor) {
  std::uint32_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(*cursor - '0');
    ++cursor;
  }
  return value;
}

class UnameVersion final : public HostVersionQuery {
 public:
  HostVersion Query() override {
    HostVersion version;
    version.platformId = kPosixPlatformId;
    utsname names{};
    if (uname(&names) == 0) {
      const char* cursor = names.release;
      version.majorVersion = LeadingNumber(cursor);
      if (*cursor == '.') {
        ++cursor;
        version.minorVersion = LeadingNumber(cursor);
      }
    }
    return version;
  }
};

constinit UnameVersion gVersion;
constinit Seam<HostVersionQuery> gVersionSeam{gVersion};

}  // namespace

Seam<HostVersionQuery>& HostVersionSeam() {
  return gVersionSeam;
}

}  // namespace platform
