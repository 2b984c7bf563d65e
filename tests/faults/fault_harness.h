#pragma once

// What the fault suites share: the long-form switch, the process's resource
// counts, byte patterns that show any loss, duplicate or reordering, a PC port
// in memory, real pty pairs, a sleeper that skips the long waits, a watchdog,
// and fixtures that lay out a program folder with the simulated kit (and, for
// the window suites, the main window on a pty).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/com_port.h"
#include "app/qt/main_window.h"
#include "platform/dynamic_library.h"
#include "platform/seam.h"
#include "platform/sleep.h"
#include "tests/support/kit_sim.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_events.h"

namespace faults {

using kitsim::Bytes;
using namespace std::chrono_literals;

// ---- Long forms. ----

// True when LANTERNWAY_SOAK=1: the long forms run.
bool SoakRun();

// Skips the calling test unless the long forms run.
#define LANTERNWAY_SOAK_ONLY(isLongForm)                                                \
  do {                                                                                  \
    if ((isLongForm) && !::faults::SoakRun()) {                                         \
      GTEST_SKIP() << "long form; runs only with LANTERNWAY_SOAK=1 in the environment"; \
    }                                                                                   \
  } while (false)

// ---- Resources of the process. ----

struct ResourceUse {
  int descriptors = 0;  // entries of /proc/self/fd
  int threads = 0;      // entries of /proc/self/task
  // Bytes the heap has handed out and not taken back: the sanitizer
  // allocator's count in a sanitizer build, malloc's otherwise.
  std::int64_t heapBytes = 0;
  // What they are, for the message when they differ: each descriptor's
  // target and each thread's name.
  std::vector<std::string> descriptorTargets;
  std::vector<std::string> threadNames;

  static ResourceUse Now();
};
std::ostream& operator<<(std::ostream& out, const ResourceUse& use);

// Fails the calling test when `after` holds more descriptors or threads than
// `before`, or more than `heapSlack` further heap bytes.
void ExpectFlat(const ResourceUse& before, const ResourceUse& after, std::int64_t heapSlack);

// ---- Bytes. ----

// The byte at `index` of stream `stream`: a hash, so that a lost, doubled or
// swapped byte anywhere shows as a mismatch.
std::uint8_t PatternByte(std::uint32_t stream, std::uint64_t index);
// `count` bytes of a stream from `first` on.
Bytes Pattern(std::uint32_t stream, std::size_t count, std::uint64_t first = 0);
// True when `part` is `whole` with some bytes left out, none added or moved.
bool IsSubsequence(const Bytes& part, const Bytes& whole);
// Describes where two byte runs first differ; empty when they are equal.
std::string Difference(const Bytes& got, const Bytes& expected);

// ---- Waiting. ----

// Long enough for a sanitizer build on two busy cores; never waited out on
// success.
inline constexpr auto kPatience = 30s;

// Runs the event loop (and with it the window's 1 ms pump) until the condition
// holds; false when `limit` passed first.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
  return lanternway_test::Eventually(condition, limit);
}
using lanternway_test::RunEventsFor;
using lanternway_test::RunEventsOnce;

// Ends the process with a message when it is not disarmed (destroyed) within
// `limit`: a thread that never comes back would otherwise hold the run until
// CTest's own time-out, without saying where.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  std::thread thread_;
};

// ---- Sleeps. ----

// Sleeps the short pauses for real (the receive thread's pause after a failed
// read, the discovery's reset pause) and counts the long waits (the
// discovery's looks and polls, the close pauses, the settle delay before a
// re-plugged probe is taken), which last `longWaitMs` each (0: not at all).
// Safe on any thread. A plain recording sleeper would turn the receive
// thread's pause into a spin while the probe is away.
class PauseSleeper final : public platform::Sleeper {
 public:
  static constexpr std::uint32_t kLongestSlept = 10;

  explicit PauseSleeper(std::uint32_t longWaitMs = 0)
      : longWaitMs_(longWaitMs), override_(platform::SleeperSeam(), *this) {}
  // The receive thread pauses in here after a failed read; it is stopped
  // before the sleeper goes, so that no pause outlives it.
  ~PauseSleeper();
  PauseSleeper(const PauseSleeper&) = delete;
  PauseSleeper& operator=(const PauseSleeper&) = delete;
  void SleepMs(std::uint32_t milliseconds) override;
  // How often a wait of this length was asked for.
  int Count(std::uint32_t milliseconds) const;

 private:
  const std::uint32_t longWaitMs_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> counts_;
  platform::ScopedOverride<platform::Sleeper> override_;
};

// ---- PC ports. ----

// A PC port in memory, for the window's thread only: the pump's writes are
// kept, and bytes queued by the test are offered as received.
class MemoryPort final : public app::PcPort {
 public:
  bool IsOpen() const override { return true; }
  bool CharReady() override { return !incoming.empty(); }
  std::uint8_t GetChar() override;
  void PutChar(std::uint8_t byte) override { written.push_back(byte); }
  // Never full.
  std::size_t WriteRoom() override { return std::numeric_limits<std::size_t>::max(); }

  std::deque<std::uint8_t> incoming;
  Bytes written;
};

// A pty pair: the program opens the slave through a COMn link; the test plays
// the terminal on the master, which it may close to make the port vanish.
using lanternway_test::PtyPair;

// ---- Trace. ----

// Counts the trace lines of re-opens while alive (the window's thread only
// traces).
class ReopenTrace {
 public:
  ReopenTrace();
  ~ReopenTrace();
  ReopenTrace(const ReopenTrace&) = delete;
  ReopenTrace& operator=(const ReopenTrace&) = delete;

  int attempts() const;
  int successes() const;
  int failures() const;
};

// ---- Fixtures. ----

// A program folder of the test's own with a fresh simulated kit bound as the
// driver library; the library is held loaded so that the simulation outlives
// the program's own release and rebind of it. Discovery waits for the attach
// callbacks inside the kit's init, so that recorded discovery sleeps suffice.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const kitsim::KitSim& sim() const { return copy_.sim(); }
  const std::filesystem::path& folder() const { return copy_.folder(); }
  KitSimDesign Describe(kitsim::Design design) const { return sim().Describe(design); }

  // Links `<program folder>COMn` to the slave of `pty`.
  void LinkPort(int comNumber, const PtyPair& pty) const;

 private:
  struct Pin {
    ~Pin();
    platform::LibraryHandle handle = nullptr;
  };
  Pin pin_;  // released after the copy is gone
  kitsim::KitSimCopy copy_;
  std::string savedPath_;
};

// The main window shown offscreen over the kit, with COM8 linked to a pty.
class WindowTest : public KitTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  app::TForm1& form() { return *form_; }
  PtyPair& terminal() { return terminal_; }

  // Presses "Open Serial Port"; true when the run opened.
  bool OpenRun();
  // Presses "Close Port".
  void CloseRun();
  // The terminal's bytes arrive at the target, and the target's at the
  // terminal, each exactly.
  void ExchangeBothWays(kitsim::ProbeId probe, std::uint32_t stream, std::size_t count);
  // Collects what the target receives until it holds `count` bytes.
  Bytes TargetReceives(kitsim::ProbeId probe, std::size_t count);
  // Collects what the terminal receives until it holds `count` bytes.
  Bytes TerminalReceives(std::size_t count);
  // Bytes the terminal sent that wait in the open port's device, not yet
  // read by the program.
  int PortInputPending();

 private:
  PtyPair terminal_;
  std::unique_ptr<app::TForm1> form_;
};

// Empties the program's receive ring.
void DrainRing();
// Bytes waiting in the program's receive ring.
std::int32_t RingFill();

}  // namespace faults
