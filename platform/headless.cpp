// Host services that need a window toolkit, as they behave before one is
// installed: a program or test without a window still gets a defined answer.
#include <cstdio>

#include "platform/message_dialog.h"
#include "platform/pending_messages.h"
#include "platform/web_address.h"

namespace platform {
namespace {

class StderrDialog final : public MessageDialog {
 public:
  std::uint16_t Show(const std::string& text, DialogKind /*kind*/, DialogButtons buttons,
                     std::int32_t /*helpContext*/) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    return (buttons & kButtonOk) != 0 ? kResultOk : kResultCancel;
  }
};

class IdlePump final : public MessagePump {
 public:
  void ProcessPendingMessages() override {}
};

class NoDesktop final : public WebOpener {
 public:
  void Open(const std::string& /*address*/) override {}
};

constinit StderrDialog gDialog;
constinit Seam<MessageDialog> gDialogSeam{gDialog};
constinit IdlePump gPump;
constinit Seam<MessagePump> gPumpSeam{gPump};
constinit NoDesktop gDesktop;
constinit Seam<WebOpener> gDesktopSeam{gDesktop};

}  // namespace

Seam<MessageDialog>& MessageDialogSeam() {
  return gDialogSeam;
}
Seam<MessagePump>& MessagePumpSeam() {
  return gPumpSeam;
}
Seam<WebOpener>& WebOpenerSeam() {
  return gDesktopSeam;
}

}  // namespace platform
