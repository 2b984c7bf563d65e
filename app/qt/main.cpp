// Lanternway: bridges a debug probe's virtual serial channel to a PC serial port.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/qt/main_window.h"
#include "platform/program_path.h"
#include "platform/qt/qt_services.h"
#include "platform/qt/termination_signals.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Without a display the toolkit's default platform aborts the program with
// advice to reinstall it, which is not the remedy. A platform the user named
// (QT_QPA_PLATFORM, -platform) is left to the toolkit, offscreen included.
bool DisplayAtHand(int argc, char* argv[]) {
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-platform" || argument == "--platform" || argument.starts_with("-platform=") ||
        argument.starts_with("--platform=")) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!DisplayAtHand(argc, argv)) {
    std::fputs(
        "lanternway: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
        "set).\nStart it from a desktop session, or under a virtual display: xvfb-run -a "
        "lanternway\n",
        stderr);
    return 1;
  }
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
