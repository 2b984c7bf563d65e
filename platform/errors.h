#pragma once

#include <stdexcept>

namespace platform {

// Base class of the errors that the host services raise. Callers that must not
// fail (the guarded message dialog) catch exactly this class.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed read, write, flush, open or close of a file.
class IoError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace platform
