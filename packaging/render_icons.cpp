// Writes the program's icon, as the window draws it, into a freedesktop icon
// theme folder: <folder>/<n>x<n>/apps/<name>.png for each size.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "app/qt/pictures.h"

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER NAME SIZE...\n", argv[0]);
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // Only sizes from 8 to 1024 are drawn. atoi gives 0 for text that is no number, so "abc" also
    // ends here with status 2, and icons of the sizes before it stay written.
    if (size < 8 || size > 1024) {
      std::fprintf(stderr, "%s: not an icon size: %s\n", argv[0], argv[i]);
      return 2;
    }
    // Both %2 take the size, so folder "icons" and size 48 give "icons/48x48/apps".
    const QString apps = QString("%1/%2x%2/apps").arg(folder).arg(size);
    const QString file = apps + "/" + name + ".png";
    // mkpath also makes missing parent folders and succeeds when the folder exists.
    if (!QDir().mkpath(apps) || !app::LanternIcon(size).save(file)) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
      return 1;
    }
  }
  return 0;
}
