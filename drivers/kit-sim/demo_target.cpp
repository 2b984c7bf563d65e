// The demo: when a file kitsim-demo.conf lies beside the library, the loaded
// library plugs in the probes it names (one per line: maker, open-a or open-b;
// a maker's probe when it names none), and plays their targets: each echoes
// what it receives and prints a line every second.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/kit-sim/simulator.h"

namespace kitsim {
namespace {

// Looked up in the folder of the loaded library, not in the current directory.
constexpr const char* kDemoFile = "kitsim-demo.conf";

// dladdr on a function of this library names the shared object it was loaded from; the folder
// keeps its trailing slash so the file name can be appended, and is empty when unknown, which
// leaves the name relative to the current directory.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// 0 means an unknown name; the whole line must equal a name, so spaces or a trailing CR left by
// getline make it unknown.
std::uint32_t DesignNamed(const std::string& name) {
  if (name == "maker") return KITSIM_DESIGN_MAKER;
  if (name == "open-a") return KITSIM_DESIGN_OPEN_A;
  if (name == "open-b") return KITSIM_DESIGN_OPEN_B;
  return 0;
}

class DemoTargets {
 public:
  // Runs when gDemo is constructed at library load; without the file it returns before starting
  // the thread, which is why the destructor checks joinable.
  DemoTargets() {
    std::ifstream config(LibraryFolder() + kDemoFile);
    if (!config) return;
    std::string line;
    while (std::getline(config, line)) {
      if (const std::uint32_t design = DesignNamed(line); design != 0) {
        probes_.push_back(TheSimulator().AddProbe(design));
      }
    }
    // When no line named a known design, one maker's probe is added instead.
    if (probes_.empty()) probes_.push_back(TheSimulator().AddProbe(KITSIM_DESIGN_MAKER));
    for (const std::uint32_t probe : probes_) TheSimulator().Plug(probe);
    // Started last, so probes_ is complete and no longer changes while Run reads it.
    thread_ = std::thread([this] { Run(); });
  }

  ~DemoTargets() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  DemoTargets(const DemoTargets&) = delete;
  DemoTargets& operator=(const DemoTargets&) = delete;

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    auto nextLine = Clock::now() + std::chrono::seconds(1);
    unsigned lineNumber = 0;
    std::unique_lock lock(mutex_);
    // Polls every 5 ms with the lock held; the wait returns true only once stop_ is set, which
    // ends the loop.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
      for (const std::uint32_t probe : probes_) {
        std::uint8_t received[256];
        std::uint32_t count = 0;
        // Echo: up to 256 bytes of what the target has output in each pass are fed straight back
        // as its input.
        if (TheSimulator().ReadTargetOutput(probe, received, sizeof received, &count) ==
                KITSIM_OK &&
            count > 0) {
          TheSimulator().FeedTarget(probe, received, count);
        }
      }
      if (Clock::now() >= nextLine) {
        // Advanced by one second from the schedule, not from now: after a three-second stall the
        // next passes each print a line until the schedule catches up.
        nextLine += std::chrono::seconds(1);
        const std::string text =
            "Lanternway demo target: line " + std::to_string(++lineNumber) + "\r\n";
        for (const std::uint32_t probe : probes_) {
          TheSimulator().FeedTarget(probe, reinterpret_cast<const std::uint8_t*>(text.data()),
                                    static_cast<std::uint32_t>(text.size()));
        }
      }
    }
  }

  std::vector<std::uint32_t> probes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Static object: built at load, and its destructor stops and joins the thread at unload or exit.
DemoTargets gDemo;

}  // namespace
}  // namespace kitsim
