// A bare Qt program: a QApplication on the offscreen platform and one 1 ms
// PreciseTimer that only counts its ticks. The end-to-end benchmark sets the
// bridge's idle load beside this one's. With "restart" the slot stops and
// starts the timer again on every tick, as the window's pump timer does.
//
// bench_qt_timer <milliseconds to run> [file for "<ticks> <seconds>" [restart]]

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("QT_NO_GLIB");  // Qt's default event loop, whatever the harness runs under
  QApplication application(argc, argv);
  const int runMs = argc > 1 ? std::atoi(argv[1]) : 5000;
  const bool restart = argc > 3 && std::string(argv[3]) == "restart";

  std::uint64_t ticks = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (restart) timer.stop();
    ++ticks;
    if (restart) timer.start();
  });
  QElapsedTimer clock;
  clock.start();
  timer.start();
  QTimer::singleShot(runMs, &application, &QCoreApplication::quit);
  const int result = QApplication::exec();

  if (argc > 2) {
    std::ofstream(argv[2]) << ticks << ' ' << static_cast<double>(clock.nsecsElapsed()) / 1e9
                           << '\n';
  }
  return result;
}
