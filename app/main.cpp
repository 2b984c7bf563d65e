// Lanternway: bridges a debug probe's virtual serial channel to a PC serial port.
#include <QApplication>

#include "app/main_window.h"
#include "platform/program_path.h"
#include "platform/qt/qt_services.h"
#include "platform/qt/termination_signals.h"

int main(int argc, char* argv[]) {
  platform::SetProgramPath(platform::ResolveProgramPath(argc > 0 ? argv[0] : ""));
  QApplication application(argc, argv);
  // Ties the window to the installed desktop entry (taskbar icon, Wayland).
  QGuiApplication::setDesktopFileName(LANTERNWAY_APP_ID);
  platform::QtServices services;
  app::TForm1 form;
  services.SetDialogParent(&form);
  // Asked to end from outside (SIGTERM, SIGINT, SIGHUP), the program ends the
  // way closing its window ends it: the run closed as "Close Port" closes it,
  // the driver library released, then exit status 0. This is the one place
  // where such a request is acted on.
  platform::TerminationSignals termination;
  QObject::connect(&termination, &platform::TerminationSignals::Requested, &form,
                   &app::TForm1::close);
  form.show();
  return QApplication::exec();
}
