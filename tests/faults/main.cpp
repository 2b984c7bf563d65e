// The fault suites run in one program with a QApplication on the offscreen
// platform, for the suites that drive the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The raster painter spreads its work over Qt's global thread pool, whose
  // threads come and go on their own (started on demand, ended after 30 s
  // idle). One pool thread, started now and never ended, keeps the process's
  // thread and descriptor counts steady for the leak checks.
  QThreadPool& pool = *QThreadPool::globalInstance();
  pool.setMaxThreadCount(1);
  pool.setExpiryTimeout(-1);
  pool.start([] {});
  pool.waitForDone();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
