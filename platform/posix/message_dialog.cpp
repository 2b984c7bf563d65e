// The message dialog before a window toolkit installs its own: the text goes
// to standard error, and the dialog is answered as if closed without a
// choice.
#include <cstdio>

#include "platform/message_dialog.h"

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

constinit StderrDialog gDialog;
constinit Seam<MessageDialog> gDialogSeam{gDialog};

}  // namespace

Seam<MessageDialog>& MessageDialogSeam() {
  return gDialogSeam;
}

}  // namespace platform
