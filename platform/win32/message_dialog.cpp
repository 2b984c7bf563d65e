// The message dialog: the system's message box, modal to the main window once
// it is there (platform/win32/dialog_owner.h).
#include <windows.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/message_dialog.h"
#include "platform/win32/dialog_owner.h"

namespace platform {
namespace {

// Set on the window's thread; read wherever a dialog is shown.
constinit std::atomic<void*> gOwner{nullptr};

UINT IconOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::kWarning:
      return MB_ICONWARNING;
    case DialogKind::kError:
      return MB_ICONERROR;
    case DialogKind::kInformation:
      return MB_ICONINFORMATION;
    case DialogKind::kConfirmation:
      return MB_ICONQUESTION;
    case DialogKind::kCustom:
      break;
  }
  return 0;
}

// The message box offers fixed sets of buttons: the one that holds the most
// of those asked for, OK alone when none fits.
UINT ButtonsOf(DialogButtons buttons) {
  const auto has = [buttons](DialogButtons wanted) { return (buttons & wanted) == wanted; };
  if (has(kButtonAbort | kButtonRetry | kButtonIgnore)) return MB_ABORTRETRYIGNORE;
  if (has(kButtonYes | kButtonNo | kButtonCancel)) return MB_YESNOCANCEL;
  if (has(kButtonYes | kButtonNo)) return MB_YESNO;
  if (has(kButtonRetry | kButtonCancel)) return MB_RETRYCANCEL;
  if (has(kButtonOk | kButtonCancel)) return MB_OKCANCEL;
  return MB_OK;
}

class MessageBoxDialog final : public MessageDialog {
 public:
  // The message box answers with the same numbers as ModalResult.
  std::uint16_t Show(const std::string& text, DialogKind kind, DialogButtons buttons,
                     std::int32_t /*helpContext*/) override {
    // Without an owner the box is modal to every window of the thread.
    const auto owner = static_cast<HWND>(DialogOwner());
    const UINT modality = owner != nullptr ? MB_APPLMODAL : MB_TASKMODAL;
    const int result = MessageBoxA(owner, text.c_str(), "Lanternway",
                                   IconOf(kind) | ButtonsOf(buttons) | modality);
    if (result == 0) {
      throw PlatformError("the message box cannot be shown");
    }
    return static_cast<std::uint16_t>(result);
  }
};

constinit MessageBoxDialog gDialog;
constinit Seam<MessageDialog> gDialogSeam{gDialog};

}  // namespace

void SetDialogOwner(void* window) {
  gOwner.store(window, std::memory_order_release);
}

void* DialogOwner() {
  return gOwner.load(std::memory_order_acquire);
}

Seam<MessageDialog>& MessageDialogSeam() {
  return gDialogSeam;
}

}  // namespace platform
