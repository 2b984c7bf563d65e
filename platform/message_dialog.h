#pragma once

#include <cstdint>
#include <string>

#include "platform/seam.h"

namespace platform {

enum class DialogKind { kWarning, kError, kInformation, kConfirmation, kCustom };

// Buttons of a message dialog, combined as a set.
enum DialogButton : std::uint16_t {
  kButtonYes = 1u << 0,
  kButtonNo = 1u << 1,
  kButtonOk = 1u << 2,
  kButtonCancel = 1u << 3,
  kButtonAbort = 1u << 4,
  kButtonRetry = 1u << 5,
  kButtonIgnore = 1u << 6,
  kButtonAll = 1u << 7,
  kButtonNoToAll = 1u << 8,
  kButtonYesToAll = 1u << 9,
  kButtonHelp = 1u << 10,
};
using DialogButtons = std::uint16_t;

// What closed a modal dialog.
enum ModalResult : std::uint16_t {
  kResultNone = 0,
  kResultOk = 1,
  kResultCancel = 2,
  kResultAbort = 3,
  kResultRetry = 4,
  kResultIgnore = 5,
  kResultYes = 6,
  kResultNo = 7,
  kResultAll = 8,
  kResultNoToAll = 9,
  kResultYesToAll = 10,
};

// A modal message dialog. Show blocks until the user closes it and may raise
// PlatformError when the dialog cannot be shown.
class MessageDialog {
 public:
  virtual std::uint16_t Show(const std::string& text, DialogKind kind, DialogButtons buttons,
                             std::int32_t helpContext) = 0;

 protected:
  ~MessageDialog() = default;
};

// Before a window toolkit installs its own, dialogs are the host's: on POSIX
// hosts the text goes to standard error and the dialog is answered as if
// closed without a choice (OK when offered, else cancel); on Windows it is the
// system's message box.
Seam<MessageDialog>& MessageDialogSeam();

inline std::uint16_t ShowMessageDialog(const std::string& text, DialogKind kind,
                                       DialogButtons buttons, std::int32_t helpContext) {
  return MessageDialogSeam().Get().Show(text, kind, buttons, helpContext);
}

}  // namespace platform
