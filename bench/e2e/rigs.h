#pragma once

// The two systems under measurement, each with a terminal end (a pty the
// terminal program would hold) and a far end:
//   BridgeRig  the program in-process: kit-sim laid out as QVUSBMGR.DLL in a
//              fresh program folder, COM8 there linked to a pty whose master
//              plays the terminal, the main window offscreen with a run opened
//              by its Open button. The far end is the simulated target.
//   SocatRig   socat relaying between two pty pairs it makes; the far end is
//              the second pty.

#include <sys/types.h>

#include <QMetaObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/e2e/ends.h"
#include "bench/e2e/process_stats.h"

namespace app {
class TForm1;
}
namespace kitsim {
class KitSimCopy;
}

namespace bench {

class BridgeRig {
 public:
  // Needs the QApplication. Throws std::runtime_error when the run does not open.
  BridgeRig();
  // Closes the run with the Close button and the window.
  ~BridgeRig();
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  End& terminal() { return *terminal_; }
  End& target() { return *target_; }
  // The rate of the target's UART both ways; 0: unpaced.
  void SetPacing(std::uint32_t bytesPerSecond);
  // Watches the ticks of the window's pump timer from now on, until
  // TakeTicks. Watching costs the window's thread a little on every tick, so
  // it stays off while CPU time is measured. Main thread only.
  void WatchTicks();
  struct Ticks {
    std::uint64_t count = 0;
    std::vector<double> intervals;  // seconds between ticks
  };
  Ticks TakeTicks();

 private:
  struct Pin {
    Pin() = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();
    platform::LibraryHandle handle = nullptr;
  };

  void Open();
  void Close();

  std::string savedProgramPath_;
  Pin pin_;  // keeps the library loaded while the window releases and binds it
  std::unique_ptr<kitsim::KitSimCopy> copy_;
  KitSimCalls calls_;
  std::uint32_t probe_ = 0;
  std::unique_ptr<PtyEnd> terminal_;
  std::unique_ptr<TargetEnd> target_;
  std::unique_ptr<app::TForm1> form_;
  QMetaObject::Connection tickWatch_;
  Ticks ticks_;
  std::optional<std::chrono::steady_clock::time_point> lastTick_;
};

class SocatRig {
 public:
  // Throws std::runtime_error when socat does not start or its ptys do not open.
  SocatRig();
  ~SocatRig();
  SocatRig(const SocatRig&) = delete;
  SocatRig& operator=(const SocatRig&) = delete;

  End& terminal() { return *terminal_; }
  End& target() { return *target_; }
  pid_t pid() const { return pid_; }
  // Ends socat; true when it ended as asked.
  bool Stop();

 private:
  void Start();

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::unique_ptr<PtyEnd> terminal_;
  std::unique_ptr<PtyEnd> target_;
};

}  // namespace bench
