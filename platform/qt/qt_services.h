#pragma once

// The host services that need the window toolkit, on Qt: modal message
// dialogs, processing pending events once, and opening web addresses. A
// QtServices object puts them in place for its lifetime; create it after the
// QApplication.

#include <memory>

class QWidget;

namespace platform {

class QtServices {
 public:
  // Dialogs are owned by `dialogParent` (the main window) when given.
  explicit QtServices(QWidget* dialogParent = nullptr);
  ~QtServices();
  QtServices(const QtServices&) = delete;
  QtServices& operator=(const QtServices&) = delete;

  void SetDialogParent(QWidget* dialogParent);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
