// Web addresses go to the shell, which hands them to the default browser and
// returns without waiting for it.
#include <windows.h>
//
#include <shellapi.h>

#include "platform/web_address.h"
#include "platform/win32/dialog_owner.h"

namespace platform {
namespace {

class ShellWeb final : public WebOpener {
 public:
  void Open(const std::string& address) override {
    // Whether a browser came up is not reported; the shell shows its own
    // message, owned by the window, when none is set up.
    ShellExecuteA(static_cast<HWND>(DialogOwner()), "open", address.c_str(), nullptr, nullptr,
                  SW_SHOWNORMAL);
  }
};

constinit ShellWeb gWeb;
constinit Seam<WebOpener> gWebSeam{gWeb};

}  // namespace

Seam<WebOpener>& WebOpenerSeam() {
  return gWebSeam;
}

}  // namespace platform
