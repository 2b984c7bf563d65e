#pragma once

#include <cstdint>

#include "platform/seam.h"

namespace platform {

// What the host reports of itself, in the terms of the host classification:
// platform id 0 (Win32s), 1 (the 9x family), 2 (the NT family) or above.
struct HostVersion {
  std::uint32_t platformId = 0;
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
};

// The platform id that POSIX hosts report. It lies above every id of the
// Windows families, so a POSIX host always falls in the "any other" class,
// whatever its kernel release.
inline constexpr std::uint32_t kPosixPlatformId = 3;

class HostVersionQuery {
 public:
  virtual HostVersion Query() = 0;

 protected:
  ~HostVersionQuery() = default;
};

Seam<HostVersionQuery>& HostVersionSeam();

inline HostVersion QueryHostVersion() {
  return HostVersionSeam().Get().Query();
}

}  // namespace platform
