// The demo: when a file kitsim-demo.conf lies beside the library, the first
// WDU_Init plugs in the probes it names (demo_config.h) and plays their
// targets from then on while a driver is open: each echoes what it receives
// and prints a line every second. The player sleeps until the next line is
// due or bytes reach a target, as the UART passes them.

#include "drivers/kit-sim/demo.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/library_hold.h"
#include "drivers/kit-sim/demo_config.h"
#include "drivers/kit-sim/simulator.h"
#include "drivers/probe-model/demo_target.h"

namespace kitsim {
namespace {

using Clock = Simulator::Clock;

constexpr const char* kDemoFile = "kitsim-demo.conf";

struct DemoProbe {
  std::uint32_t id;
  probemodel::DemoTarget target;
};

struct Demo {
  // One player at a time: the one the last WDU_Uninit stopped may still be
  // on its way out when the next WDU_Init starts another.
  std::mutex playing;
  std::vector<DemoProbe> probes;
  std::vector<std::uint32_t> ids;
};

void Play(Simulator& simulator, Demo& demo, const std::stop_token& stop) {
  const std::lock_guard playing(demo.playing);
  auto nextLine = [&demo] {
    Clock::time_point next = Clock::time_point::max();
    for (const DemoProbe& probe : demo.probes) next = std::min(next, probe.target.NextLine());
    return next;
  };
  std::uint8_t received[512];
  while (simulator.AwaitTargetInput(stop, demo.ids, nextLine())) {
    const Clock::time_point now = Clock::now();
    for (DemoProbe& probe : demo.probes) {
      std::uint32_t count = 0;
      while (simulator.ReadTargetOutput(probe.id, received, sizeof received, &count) == KITSIM_OK &&
             count > 0) {
        simulator.FeedTarget(probe.id, received, count);
      }
      const std::string lines = probe.target.LinesDue(now);
      if (!lines.empty()) {
        simulator.FeedTarget(probe.id, reinterpret_cast<const std::uint8_t*>(lines.data()),
                             static_cast<std::uint32_t>(lines.size()));
      }
    }
  }
}

// The journal a test asked for. Its last line is written when the library
// goes; the file itself stays open, since a driver left open at the process's
// exit may still write to it after.
struct JournalFile {
  JournalFile() = default;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile() {
    if (file != nullptr) {
      std::fprintf(file, "library unloaded\n");
      std::fflush(file);
    }
  }
  std::FILE* file = nullptr;
};

void OpenJournal(Simulator& simulator, const std::string& path) {
  static JournalFile journal;
  journal.file = std::fopen(path.c_str(), "a");
  if (journal.file == nullptr) {
    std::fprintf(stderr, "%s: the journal cannot be opened\n", path.c_str());
    return;
  }
  simulator.SetJournal(journal.file);
}

void StartDemo(Simulator& simulator) {
  std::vector<std::string> complaints;
  const std::optional<DemoConfig> config =
      ReadDemoConfig(drivers::ThisLibraryFolder() + kDemoFile, complaints);
  for (const std::string& complaint : complaints) {
    std::fprintf(stderr, "%s\n", complaint.c_str());
  }
  if (!config) {
    return;
  }
  if (!config->journal.empty()) {
    OpenJournal(simulator, config->journal);
  }
  // As the libusb kit does: WDU_Init returns once the probes present have
  // been offered, so the open finds them however busy the machine is.
  simulator.SetAttachMode(KITSIM_ATTACH_INIT_WAITS);
  auto demo = std::make_shared<Demo>();
  const Clock::time_point start = Clock::now();
  for (const probemodel::ProbeDesign* design : config->probes) {
    const std::uint32_t id = simulator.AddProbe(*design);
    if (config->pacing) simulator.SetPacing(id, *config->pacing);
    simulator.Plug(id);
    demo->probes.push_back({id, probemodel::DemoTarget(start)});
    demo->ids.push_back(id);
  }
  // The player owns the demo, so that whatever a player still running at the
  // process's exit uses is never destroyed under it.
  simulator.SetTargetPlayer(
      [demo, &simulator](const std::stop_token& stop) { Play(simulator, *demo, stop); });
}

}  // namespace

void PrepareDemo() {
  static std::once_flag once;
  std::call_once(once, [] { StartDemo(TheSimulator()); });
}

}  // namespace kitsim
