/*
 * Qt implementations of the message dialog, event pump and web opener services. Impl holds one of
 * each and installs them into their seams through ScopedOverride for as long as the QtServices
 * object lives. The dialog's parent window can be changed later, and a parent that has been
 * destroyed leaves dialogs without one.
 */
#include "platform/qt/qt_services.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "platform/message_dialog.h"
#include "platform/pending_messages.h"
#include "platform/web_address.h"

namespace platform {
namespace {

QMessageBox::Icon IconFor(DialogKind kind) {
  switch (kind) {
    case DialogKind::kWarning:
      return QMessageBox::Warning;
    case DialogKind::kError:
      return QMessageBox::Critical;
    case DialogKind::kInformation:
      return QMessageBox::Information;
    case DialogKind::kConfirmation:
      return QMessageBox::Question;
    case DialogKind::kCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

// One row links a DialogButtons bit, the Qt standard button shown for it, and the result returned
// when it is pressed.
struct ButtonMap {
  DialogButton ours;
  QMessageBox::StandardButton qt;
  ModalResult result;
};

constexpr ButtonMap kButtons[] = {
    {kButtonYes, QMessageBox::Yes, kResultYes},
    {kButtonNo, QMessageBox::No, kResultNo},
    {kButtonOk, QMessageBox::Ok, kResultOk},
    {kButtonCancel, QMessageBox::Cancel, kResultCancel},
    {kButtonAbort, QMessageBox::Abort, kResultAbort},
    {kButtonRetry, QMessageBox::Retry, kResultRetry},
    {kButtonIgnore, QMessageBox::Ignore, kResultIgnore},
    {kButtonNoToAll, QMessageBox::NoToAll, kResultNoToAll},
    {kButtonYesToAll, QMessageBox::YesToAll, kResultYesToAll},
    {kButtonHelp, QMessageBox::Help, kResultNone},
};

class QtDialog final : public MessageDialog {
 public:
  std::uint16_t Show(const std::string& text, DialogKind kind, DialogButtons buttons,
                     std::int32_t /*helpContext*/) override {
    // The title is the application's display name; the text is decoded from the local 8-bit
    // encoding.
    QMessageBox box(IconFor(kind), QApplication::applicationDisplayName(),
                    QString::fromLocal8Bit(text.c_str()), QMessageBox::NoButton, parent.data());
    for (const ButtonMap& button : kButtons) {
      // Buttons are added in table order for every bit set in `buttons`.
      if ((buttons & button.ours) != 0) box.addButton(button.qt);
    }
    // When no bit matched any row, a lone Ok button is shown.
    if (box.buttons().isEmpty()) box.addButton(QMessageBox::Ok);
    const auto pressed = static_cast<QMessageBox::StandardButton>(box.exec());
    for (const ButtonMap& button : kButtons) {
      // A pressed button counts only if it was asked for, so the Ok added above falls through to
      // the line below.
      if (button.qt == pressed && (buttons & button.ours) != 0) return button.result;
    }
    // For example, buttons of 0 show Ok, and pressing it returns kResultOk; any other unmatched
    // button returns kResultCancel.
    return pressed == QMessageBox::Ok ? kResultOk : kResultCancel;
  }

  // QPointer becomes null when the widget is destroyed, so the box is then made without a parent.
  QPointer<QWidget> parent;
};

class QtPump final : public MessagePump {
 public:
  void ProcessPendingMessages() override { QCoreApplication::processEvents(); }
};

class QtWeb final : public WebOpener {
 public:
  void Open(const std::string& address) override {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
  }
};

}  // namespace

struct QtServices::Impl {
  QtDialog dialog;
  QtPump pump;
  QtWeb web;
  // The overrides are declared after the services, so they are built after them and destroyed
  // first, which puts the previous services back before these objects go.
  ScopedOverride<MessageDialog> dialogOverride{MessageDialogSeam(), dialog};
  ScopedOverride<MessagePump> pumpOverride{MessagePumpSeam(), pump};
  ScopedOverride<WebOpener> webOverride{WebOpenerSeam(), web};
};

QtServices::QtServices(QWidget* dialogParent) : impl_(std::make_unique<Impl>()) {
  impl_->dialog.parent = dialogParent;
}

QtServices::~QtServices() = default;

void QtServices::SetDialogParent(QWidget* dialogParent) {
  impl_->dialog.parent = dialogParent;
}

}  // namespace platform
