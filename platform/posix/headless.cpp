// Host services that need a window toolkit, as they behave on POSIX hosts
// before one is installed: a program or test without a window still gets a
// defined answer. The message dialog is the host's (posix/). On Windows the
// system itself provides them (win32/).
#include "platform/pending_messages.h"
#include "platform/web_address.h"

namespace platform {
namespace {

class IdlePump final : public MessagePump {
 public:
  void ProcessPendingMessages() override {}
};

class NoDesktop final : public WebOpener {
 public:
  void Open(const std::string& /*address*/) override {}
};

constinit IdlePump gPump;
constinit Seam<MessagePump> gPumpSeam{gPump};
constinit NoDesktop gDesktop;
constinit Seam<WebOpener> gDesktopSeam{gDesktop};

}  // namespace

Seam<MessagePump>& MessagePumpSeam() {
  return gPumpSeam;
}
Seam<WebOpener>& WebOpenerSeam() {
  return gDesktopSeam;
}

}  // namespace platform
