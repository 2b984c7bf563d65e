// Lanternway: bridges a debug probe's virtual serial channel to a PC serial port.
#include <QApplication>

#include "app/main_window.h"
#include "platform/program_path.h"
#include "platform/qt/qt_services.h"

int main(int argc, char* argv[]) {
  platform::SetProgramPath(platform::ResolveProgramPath(argc > 0 ? argv[0] : ""));
  QApplication application(argc, argv);
  // Ties the window to the installed desktop entry (taskbar icon, Wayland).
  QGuiApplication::setDesktopFileName(LANTERNWAY_APP_ID);
  platform::QtServices services;
  app::TForm1 form;
  services.SetDialogParent(&form);
  form.show();
  return QApplication::exec();
}
