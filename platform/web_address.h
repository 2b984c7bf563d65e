#pragma once

#include <string>

#include "platform/seam.h"

namespace platform {

// Hands a web address to the desktop's default handler and returns at once;
// whether the page opened is not reported. Without a desktop nothing opens.
class WebOpener {
 public:
  virtual void Open(const std::string& address) = 0;

 protected:
  ~WebOpener() = default;
};

Seam<WebOpener>& WebOpenerSeam();

inline void OpenWebAddress(const std::string& address) {
  WebOpenerSeam().Get().Open(address);
}

}  // namespace platform
