// Renders the main window as it looks at start and saves it as a PNG.
#include <QApplication>
#include <QPixmap>
#include <cstdio>

#include "app/qt/main_window.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  QApplication application(argc, argv);
  app::TForm1 form;
  form.Timer1->stop();
  form.show();
  QApplication::processEvents();
  return form.grab().save(argv[1]) ? 0 : 1;
}
