// The end-to-end benchmark: the bridge against socat over the same shape of
// path, terminal pty -> relay -> far end, measured by the same code on both.
// It reports and never fails on a figure. Exit status: 0 when every byte
// arrived intact (whatever the figures), 1 when a flow lost, reordered or
// changed bytes, 2 when the harness itself failed.
//
//   bench_e2e            about a minute
//   bench_e2e --soak     the full-duplex run lasts 10 minutes
//   bench_e2e --quick    every phase short, to try the harness out
//
// Phases: socat's ceilings, latencies and idle load; the bridge's ceilings
// (kit-sim unpaced), latencies (kit-sim pacing its UART at 115200 8N1) and
// idle load with a run open, side by side with the bare Qt timer program's;
// then both systems at once at 115200 full duplex with random bytes, compared
// byte by byte.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/flow.h"
#include "bench/e2e/process_stats.h"
#include "bench/e2e/rigs.h"
#include "drivers/probe-model/channel_firmware.h"

namespace bench {
namespace {

constexpr std::uint32_t kLineRate = 11520;  // bytes a second at 115200 baud, 8N1
constexpr double kByteTime = 1.0 / kLineRate;
constexpr double kMB = 1e6;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Targets.
constexpr double kCeilingTarget = 1.2 * kMB;  // bytes a second, each way
constexpr double kP99Target = 1.5e-3;         // seconds of added latency
constexpr double kIdleFactorTarget = 1.1;     // times the bare Qt timer's idle load
constexpr double kCpuPerMbFactorTarget = 3;   // times socat's, each way
constexpr double kDuplexFactorTarget = 2;     // full duplex at 115200, times the idle load
constexpr double kSoakTarget = 600;           // seconds of full duplex

struct Durations {
  double flood = 3;      // each ceiling
  double probes = 5;     // each latency run
  double idle = 4;       // each idle load
  double duplex = 10;    // the full-duplex run
  double tickWatch = 2;  // the pump's tick intervals, with a run open and idle
  double meanIntervalMs = 2;
};

std::atomic<const char*> gPhase{"start"};

void Phase(const char* name) {
  gPhase.store(name);
  std::fprintf(stderr, "bench: %s\n", name);
}

// Ends the process when the run overran its budget.
void StartWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "bench: harness failure: still in phase \"%s\" after %.0f s\n",
                 gPhase.load(), seconds);
    std::fflush(stderr);
    std::_Exit(2);
  }).detach();
}

struct Cpu {
  double bridge = 0;      // this process less the measuring threads
  double mainThread = 0;  // of which the window's thread: the pump and Qt's event loop
  double child = kNone;   // the child process watched (socat, the bare Qt timer program)
  double wall = 0;
};

// Runs the flows to their end. With `eventLoop` the Qt event loop runs
// meanwhile, and with it the bridge's pump.
Cpu RunFlows(const std::vector<Flow*>& flows, bool eventLoop, pid_t child) {
  const double process = ProcessCpuSeconds();
  const double mainThread = ThreadCpuSeconds();
  const double childBefore = child > 0 ? ChildCpuSeconds(child) : kNone;
  const Clock::time_point start = Clock::now();
  QEventLoop loop;
  std::atomic<std::size_t> left{flows.size()};
  for (Flow* flow : flows) {
    flow->Start([&left, &loop, eventLoop] {
      if (left.fetch_sub(1) == 1 && eventLoop) {
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
      }
    });
  }
  if (eventLoop) loop.exec();
  for (Flow* flow : flows) flow->Join();
  Cpu cpu;
  cpu.wall = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.bridge = ProcessCpuSeconds() - process;
  cpu.mainThread = ThreadCpuSeconds() - mainThread;
  for (const Flow* flow : flows) cpu.bridge -= flow->result().harnessCpuSeconds;
  if (child > 0) cpu.child = ChildCpuSeconds(child) - childBefore;
  return cpu;
}

// Nothing moves for `seconds`; the event loop runs when asked.
Cpu Idle(double seconds, bool eventLoop, pid_t child) {
  const double process = ProcessCpuSeconds();
  const double mainThread = ThreadCpuSeconds();
  const double childBefore = child > 0 ? ChildCpuSeconds(child) : kNone;
  const Clock::time_point start = Clock::now();
  if (eventLoop) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  Cpu cpu;
  cpu.wall = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.bridge = ProcessCpuSeconds() - process;
  cpu.mainThread = ThreadCpuSeconds() - mainThread;
  if (child > 0) cpu.child = ChildCpuSeconds(child) - childBefore;
  return cpu;
}

struct Latency {
  double min = kNone;
  double p10 = kNone;
  double p50 = kNone;
  double p90 = kNone;
  double p99 = kNone;
  double max = kNone;
  std::size_t samples = 0;
};

Latency Percentiles(std::vector<double> values) {
  Latency latency;
  if (values.empty()) return latency;
  std::sort(values.begin(), values.end());
  auto rank = [&](double q) {
    const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(index, 1, values.size()) - 1];
  };
  latency.min = values.front();
  latency.p10 = rank(0.10);
  latency.p50 = rank(0.50);
  latency.p90 = rank(0.90);
  latency.p99 = rank(0.99);
  latency.max = values.back();
  latency.samples = values.size();
  return latency;
}

struct Figures {
  double ceilingToTarget = kNone;  // bytes a second
  double ceilingToTerminal = kNone;
  double cpuPerMbToTarget = kNone;
  double cpuPerMbToTerminal = kNone;
  Latency toTerminal;
  Latency toTarget;
  double idleShare = kNone;  // CPU seconds per second
  double duplexShare = kNone;
  std::uint64_t duplexBytes = 0;  // both ways, compared byte by byte
  bool duplexIntact = false;
  double peakRssMb = kNone;
};

std::vector<std::string> gFailures;

void Check(const std::string& what, const FlowResult& result) {
  if (result.Intact()) return;
  std::ostringstream text;
  text << what << ": received " << result.received << " of " << result.sent << " bytes";
  if (result.firstDifference)
    text << ", the first that differs at offset " << *result.firstDifference;
  if (result.senderFailed) text << ", the sender stalled";
  gFailures.push_back(text.str());
}

struct CeilingResult {
  double rate = kNone;  // bytes a second
  double cpuPerMb = kNone;
  std::uint64_t bytes = 0;
  double mainThreadShare = kNone;  // the bridge: of its CPU, what the window's thread used
};

// The ceiling of one direction.
CeilingResult Ceiling(const std::string& what, End& from, End& to, bool bridge, pid_t socat,
                      std::uint64_t seed, const Durations& durations) {
  FlowOptions options;
  options.pattern = Pattern::kFlood;
  options.seconds = durations.flood;
  options.seed = seed;
  Flow flow(from, to, options);
  const Cpu cpu = RunFlows({&flow}, bridge, socat);
  const FlowResult& result = flow.result();
  Check(what, result);
  CeilingResult ceiling;
  if (result.received == 0 || result.seconds <= 0) return ceiling;
  ceiling.bytes = result.received;
  ceiling.rate = static_cast<double>(result.received) / result.seconds;
  ceiling.cpuPerMb =
      (bridge ? cpu.bridge : cpu.child) / (static_cast<double>(result.received) / kMB);
  if (bridge && cpu.bridge > 0) ceiling.mainThreadShare = cpu.mainThread / cpu.bridge;
  return ceiling;
}

// The part of a byte's time the bridge has no hand in. The bridge's far end is
// a UART: a byte takes a byte time to cross it. On its way to the terminal it
// then waits in the probe for the next USB frame, as on a real full-speed
// probe (the line is idle between probes).
double FarEndSeconds(std::chrono::steady_clock::time_point sent, bool toTerminal) {
  if (!toTerminal) return kByteTime;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point atProbe =
      sent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kByteTime));
  const Clock::time_point sentOn = probemodel::ChannelFirmware::FrameAfter(atProbe);
  return std::chrono::duration<double>(sentOn - sent).count();
}

Latency Probe(const std::string& what, End& from, End& to, bool bridge, bool toTerminal,
              pid_t socat, std::uint64_t seed, const Durations& durations) {
  FlowOptions options;
  options.pattern = Pattern::kProbes;
  options.seconds = durations.probes;
  options.meanIntervalMs = durations.meanIntervalMs;
  if (bridge) {
    options.notTheRelays = [toTerminal](std::chrono::steady_clock::time_point sent) {
      return FarEndSeconds(sent, toTerminal);
    };
  }
  options.seed = seed;
  Flow flow(from, to, options);
  RunFlows({&flow}, bridge, socat);
  Check(what, flow.result());
  return Percentiles(flow.result().latencies);
}

// ---- The table. ----

std::string Format(double value, const char* format) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Ratio(double bridge, double socat) {
  if (std::isnan(bridge) || std::isnan(socat) || socat == 0) return "n/a";
  return Format(bridge / socat, "%.3g");
}

std::string Met(bool known, bool met) {
  return !known ? "n/a" : met ? "yes" : "no";
}

struct Row {
  std::string measure, bridge, socat, ratio, target, met;
};

void PrintTable(const std::vector<Row>& rows) {
  const Row header{"measure", "bridge", "socat", "bridge/socat", "target", "met"};
  std::size_t widths[6] = {};
  auto widen = [&](const Row& row) {
    const std::string* cells[6] = {&row.measure, &row.bridge, &row.socat,
                                   &row.ratio,   &row.target, &row.met};
    for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  };
  widen(header);
  for (const Row& row : rows) widen(row);
  auto print = [&](const Row& row) {
    const std::string* cells[6] = {&row.measure, &row.bridge, &row.socat,
                                   &row.ratio,   &row.target, &row.met};
    std::printf("|");
    for (int i = 0; i < 6; ++i) {
      std::printf(" %-*s |", static_cast<int>(widths[i]), cells[i]->c_str());
    }
    std::printf("\n");
  };
  print(header);
  std::printf("|");
  for (const std::size_t width : widths) std::printf("%s|", std::string(width + 2, '-').c_str());
  std::printf("\n");
  for (const Row& row : rows) print(row);
}

void AddLatencyRows(std::vector<Row>& rows, const char* direction, const Latency& bridge,
                    const Latency& socat) {
  const struct {
    const char* name;
    double Latency::*field;
  } parts[] = {{"p50", &Latency::p50}, {"p99", &Latency::p99}, {"max", &Latency::max}};
  for (const auto& part : parts) {
    const double b = bridge.*part.field;
    const double s = socat.*part.field;
    const bool p99 = part.field == &Latency::p99;
    rows.push_back({std::string("added latency ") + direction + " " + part.name + ", ms",
                    Format(b * 1e3, "%.3f"), Format(s * 1e3, "%.3f"), Ratio(b, s),
                    p99 ? "<= 1.5" : "", p99 ? Met(!std::isnan(b), b <= kP99Target) : ""});
  }
}

std::string DuplexCell(const Figures& figures) {
  return figures.duplexIntact ? "0 of " + std::to_string(figures.duplexBytes)
                              : "FAILED (" + std::to_string(figures.duplexBytes) + " received)";
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int Run(const Durations& durations, bool soak) {
  const std::string loadBefore = LoadAverage();
  Figures bridge;
  Figures socat;
  double timerShare = kNone;
  double timerRssMb = kNone;
  double timerTicksPerSecond = kNone;
  double pumpTicksPerSecond = kNone;
  double bytesPerTickToTarget = kNone;
  double bytesPerTickToTerminal = kNone;
  // The longest gap between the ends of two ticks: the next tick's hold of the
  // window's thread plus the 1 ms interval, an upper bound of the hold.
  double longestGapToTarget = kNone;
  double longestGapPaste = kNone;
  // Of the bridge's CPU, the share of the window's thread (the pump and Qt's
  // event loop); the rest is the receive thread's and kit-sim's.
  double mainShareToTarget = kNone;
  double mainShareToTerminal = kNone;
  double mainShareIdle = kNone;
  double mainShareDuplex = kNone;
  Latency tickInterval;

  Phase("socat: starting");
  SocatRig relay;
  const pid_t relayPid = relay.pid();

  Phase("socat: ceilings");
  {
    const CeilingResult toFar = Ceiling("socat terminal->far ceiling", relay.terminal(),
                                        relay.target(), false, relayPid, 11, durations);
    socat.ceilingToTarget = toFar.rate;
    socat.cpuPerMbToTarget = toFar.cpuPerMb;
    const CeilingResult toTerminal = Ceiling("socat far->terminal ceiling", relay.target(),
                                             relay.terminal(), false, relayPid, 12, durations);
    socat.ceilingToTerminal = toTerminal.rate;
    socat.cpuPerMbToTerminal = toTerminal.cpuPerMb;
  }
  Phase("socat: latency");
  socat.toTerminal = Probe("socat far->terminal latency", relay.target(), relay.terminal(), false,
                           true, relayPid, 13, durations);
  socat.toTarget = Probe("socat terminal->far latency", relay.terminal(), relay.target(), false,
                         false, relayPid, 14, durations);
  Phase("socat: idle");
  {
    const Cpu cpu = Idle(durations.idle, false, relayPid);
    socat.idleShare = cpu.child / cpu.wall;
  }

  Phase("bridge: opening a run");
  auto rig = std::make_unique<BridgeRig>();
  Phase("bridge: ceilings");
  rig->SetPacing(0);
  {
    // Bytes per tick of the pump show what bounds each ceiling.
    auto perTick = [&rig](std::uint64_t bytes, double* longestGap = nullptr) {
      const BridgeRig::Ticks ticks = rig->TakeTicks();
      if (longestGap != nullptr && !ticks.intervals.empty()) {
        *longestGap = *std::max_element(ticks.intervals.begin(), ticks.intervals.end());
      }
      return ticks.count == 0 ? kNone
                              : static_cast<double>(bytes) / static_cast<double>(ticks.count);
    };
    rig->WatchTicks();
    const CeilingResult toTarget = Ceiling("bridge terminal->target ceiling", rig->terminal(),
                                           rig->target(), true, -1, 21, durations);
    bridge.ceilingToTarget = toTarget.rate;
    bridge.cpuPerMbToTarget = toTarget.cpuPerMb;
    bytesPerTickToTarget = perTick(toTarget.bytes, &longestGapToTarget);
    mainShareToTarget = toTarget.mainThreadShare;
    rig->WatchTicks();
    const CeilingResult toTerminal = Ceiling("bridge target->terminal ceiling", rig->target(),
                                             rig->terminal(), true, -1, 22, durations);
    bridge.ceilingToTerminal = toTerminal.rate;
    bridge.cpuPerMbToTerminal = toTerminal.cpuPerMb;
    bytesPerTickToTerminal = perTick(toTerminal.bytes);
    mainShareToTerminal = toTerminal.mainThreadShare;
  }
  Phase("bridge: latency");
  rig->SetPacing(kLineRate);
  bridge.toTerminal = Probe("bridge target->terminal latency", rig->target(), rig->terminal(), true,
                            true, -1, 23, durations);
  bridge.toTarget = Probe("bridge terminal->target latency", rig->terminal(), rig->target(), true,
                          false, -1, 24, durations);
  Phase("bridge: a paste faster than the line at 115200");
  {
    // The terminal writes as fast as it can into a target paced at the line's
    // rate: the probe takes bytes slower than they come, so every tick finds
    // input waiting and a probe that is slow to take it.
    Durations paste = durations;
    paste.flood = 2;
    rig->WatchTicks();
    Ceiling("bridge paste at 115200", rig->terminal(), rig->target(), true, -1, 25, paste);
    const BridgeRig::Ticks ticks = rig->TakeTicks();
    if (!ticks.intervals.empty()) {
      longestGapPaste = *std::max_element(ticks.intervals.begin(), ticks.intervals.end());
    }
  }
  Phase("bridge and the bare Qt timer program: idle, side by side");
  {
    // Both over the same seconds, so that the machine's other load weighs on both alike.
    const std::string ticksFile = (std::filesystem::temp_directory_path() /
                                   ("lanternway-bench-ticks-" + std::to_string(getpid())))
                                      .string();
    const double warmUp = 1.0;
    const int runMs = static_cast<int>((warmUp + durations.idle + 1.0) * 1000);
    const pid_t timer = Spawn({BENCH_QT_TIMER, std::to_string(runMs), ticksFile});
    if (timer < 0) throw std::runtime_error("the bare Qt timer program did not start");
    Idle(warmUp, true, -1);
    const Cpu cpu = Idle(durations.idle, true, timer);
    timerRssMb = PeakRssMb(timer);
    bridge.idleShare = cpu.bridge / cpu.wall;
    mainShareIdle = cpu.mainThread / cpu.bridge;
    const bool exited = Reap(timer, 0, runMs / 1000.0 + 10);
    if (!exited || std::isnan(cpu.child) || cpu.child < 0) {
      throw std::runtime_error("the bare Qt timer program failed");
    }
    timerShare = cpu.child / cpu.wall;
    std::ifstream tickCount(ticksFile);
    double count = 0;
    double seconds = 0;
    if (tickCount >> count >> seconds && seconds > 0) timerTicksPerSecond = count / seconds;
    std::filesystem::remove(ticksFile);

    // The pump's rhythm, watched apart from the CPU figures.
    rig->WatchTicks();
    const Cpu watched = Idle(durations.tickWatch, true, -1);
    const BridgeRig::Ticks ticks = rig->TakeTicks();
    tickInterval = Percentiles(ticks.intervals);
    pumpTicksPerSecond = static_cast<double>(ticks.count) / watched.wall;
  }

  Phase(soak ? "both: full duplex at 115200, 10 minutes" : "both: full duplex at 115200");
  {
    FlowOptions options;
    options.pattern = Pattern::kPaced;
    options.rate = kLineRate;
    options.seconds = durations.duplex;
    std::vector<std::unique_ptr<Flow>> flows;
    const struct {
      End* from;
      End* to;
      const char* name;
    } paths[] = {{&rig->terminal(), &rig->target(), "bridge terminal->target duplex"},
                 {&rig->target(), &rig->terminal(), "bridge target->terminal duplex"},
                 {&relay.terminal(), &relay.target(), "socat terminal->far duplex"},
                 {&relay.target(), &relay.terminal(), "socat far->terminal duplex"}};
    std::vector<Flow*> running;
    for (const auto& path : paths) {
      options.seed = 31 + running.size();
      flows.push_back(std::make_unique<Flow>(*path.from, *path.to, options));
      running.push_back(flows.back().get());
    }
    const Cpu cpu = RunFlows(running, true, relayPid);
    bridge.duplexIntact = true;
    socat.duplexIntact = true;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      const FlowResult& result = flows[i]->result();
      Check(paths[i].name, result);
      Figures& figures = i < 2 ? bridge : socat;
      figures.duplexBytes += result.received;
      figures.duplexIntact = figures.duplexIntact && result.Intact();
    }
    bridge.duplexShare = cpu.bridge / cpu.wall;
    mainShareDuplex = cpu.mainThread / cpu.bridge;
    socat.duplexShare = cpu.child / cpu.wall;
  }

  Phase("closing");
  bridge.peakRssMb = PeakRssMb();
  rig.reset();
  socat.peakRssMb = PeakRssMb(relayPid);
  relay.Stop();

  // ---- Report. ----
  std::vector<Row> rows;
  const struct {
    const char* name;
    double bridge;
    double socat;
  } ceilings[] = {
      {"ceiling terminal->target, MB/s", bridge.ceilingToTarget, socat.ceilingToTarget},
      {"ceiling target->terminal, MB/s", bridge.ceilingToTerminal, socat.ceilingToTerminal}};
  for (const auto& ceiling : ceilings) {
    rows.push_back({ceiling.name, Format(ceiling.bridge / kMB, "%.3f"),
                    Format(ceiling.socat / kMB, "%.2f"), Ratio(ceiling.bridge, ceiling.socat),
                    ">= 1.2", Met(!std::isnan(ceiling.bridge), ceiling.bridge >= kCeilingTarget)});
  }
  AddLatencyRows(rows, "target->terminal", bridge.toTerminal, socat.toTerminal);
  AddLatencyRows(rows, "terminal->target", bridge.toTarget, socat.toTarget);
  const struct {
    const char* name;
    double bridge;
    double socat;
  } cpuPerMb[] = {
      {"CPU s per MB, terminal->target", bridge.cpuPerMbToTarget, socat.cpuPerMbToTarget},
      {"CPU s per MB, target->terminal", bridge.cpuPerMbToTerminal, socat.cpuPerMbToTerminal}};
  for (const auto& each : cpuPerMb) {
    rows.push_back({each.name, Format(each.bridge, "%.3g"), Format(each.socat, "%.3g"),
                    Ratio(each.bridge, each.socat), "<= 3 x socat",
                    Met(!std::isnan(each.bridge) && !std::isnan(each.socat),
                        each.bridge <= kCpuPerMbFactorTarget * each.socat)});
  }
  rows.push_back({"idle CPU with a run open, % of a core", Format(bridge.idleShare * 100, "%.2f"),
                  Format(socat.idleShare * 100, "%.3f"), Ratio(bridge.idleShare, socat.idleShare),
                  "<= 1.1 x bare Qt timer",
                  Met(!std::isnan(bridge.idleShare) && !std::isnan(timerShare),
                      bridge.idleShare <= kIdleFactorTarget * timerShare)});
  rows.push_back({"bare Qt program, 1 ms PreciseTimer: idle CPU, % of a core",
                  Format(timerShare * 100, "%.2f"), "", "", "", ""});
  rows.push_back({"idle CPU with a run open / bare Qt timer's",
                  Format(bridge.idleShare / timerShare, "%.2f"), "", "", "<= 1.1", ""});
  rows.push_back({"CPU at 115200 full duplex, % of a core",
                  Format(bridge.duplexShare * 100, "%.2f"), Format(socat.duplexShare * 100, "%.3f"),
                  Ratio(bridge.duplexShare, socat.duplexShare), "", ""});
  rows.push_back({"CPU at 115200 full duplex / idle CPU with a run open",
                  Format(bridge.duplexShare / bridge.idleShare, "%.2f"), "", "", "<= 2",
                  Met(!std::isnan(bridge.duplexShare) && !std::isnan(bridge.idleShare),
                      bridge.duplexShare <= kDuplexFactorTarget * bridge.idleShare)});
  rows.push_back({"peak RSS, MB", Format(bridge.peakRssMb, "%.1f"), Format(socat.peakRssMb, "%.1f"),
                  Ratio(bridge.peakRssMb, socat.peakRssMb), "", ""});
  rows.push_back({"bare Qt program: peak RSS, MB", Format(timerRssMb, "%.1f"), "", "", "", ""});
  char duplexName[96];
  std::snprintf(duplexName, sizeof duplexName,
                "full duplex 115200 for %.0f s: bytes lost or reordered", durations.duplex);
  const bool soakLength = durations.duplex >= kSoakTarget;
  rows.push_back({duplexName, DuplexCell(bridge), DuplexCell(socat), "", "0 over 10 min (--soak)",
                  bridge.duplexIntact ? (soakLength ? "yes" : "yes, short run") : "no"});

  std::printf("\n");
  PrintTable(rows);
  std::printf(
      "\nLatency: single bytes at random intervals of %.1f to %.1f ms, %zu (bridge) and %zu "
      "(socat) samples each way; the bridge's figures exclude the %.1f us a byte takes through "
      "the target's UART at %u bytes/s and, towards the terminal, its wait in the probe for the "
      "next USB frame (up to 1 ms).\n",
      durations.meanIntervalMs * 0.5, durations.meanIntervalMs * 1.5, bridge.toTerminal.samples,
      socat.toTerminal.samples, kByteTime * 1e6, kLineRate);
  std::printf(
      "Pump: %.0f bytes a tick at the terminal->target ceiling, %.0f at the target->terminal "
      "ceiling.\n",
      bytesPerTickToTarget, bytesPerTickToTerminal);
  auto shape = [](const char* what, const Latency& latency) {
    std::printf("%s, ms: min %.3f, p10 %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", what,
                latency.min * 1e3, latency.p10 * 1e3, latency.p50 * 1e3, latency.p90 * 1e3,
                latency.p99 * 1e3, latency.max * 1e3);
  };
  shape("Bridge added latency target->terminal", bridge.toTerminal);
  shape("Bridge added latency terminal->target", bridge.toTarget);
  shape("socat latency far->terminal", socat.toTerminal);
  shape("socat latency terminal->far", socat.toTarget);
  shape("Pump tick interval with a run open", tickInterval);
  std::printf(
      "Longest gap between the ends of two pump ticks (a tick's hold of the window's thread plus "
      "the 1 ms interval), ms: %.1f at the terminal->target ceiling (pacing off), %.1f during a "
      "paste faster than the line at 115200.\n",
      longestGapToTarget * 1e3, longestGapPaste * 1e3);
  // The pump ticks every millisecond whether or not bytes move; at a ceiling
  // part of each megabyte's CPU is those ticks. What is left is what moving
  // the bytes costs.
  auto aboveIdle = [&](double perMb, double ceiling) {
    return perMb - bridge.idleShare / (ceiling / kMB);
  };
  const double aboveIdleToTarget = aboveIdle(bridge.cpuPerMbToTarget, bridge.ceilingToTarget);
  const double aboveIdleToTerminal = aboveIdle(bridge.cpuPerMbToTerminal, bridge.ceilingToTerminal);
  std::printf(
      "Bridge CPU s per MB above its idle load (the pump's ticks with nothing to move, %.2f%% of "
      "a core): %.3g terminal->target (%s x socat), %.3g target->terminal (%s x socat).\n",
      bridge.idleShare * 100, aboveIdleToTarget,
      Ratio(aboveIdleToTarget, socat.cpuPerMbToTarget).c_str(), aboveIdleToTerminal,
      Ratio(aboveIdleToTerminal, socat.cpuPerMbToTerminal).c_str());
  std::printf(
      "Bridge CPU on the window's thread (pump and event loop), the rest on the receive thread "
      "and kit-sim: %.0f%% at the terminal->target ceiling, %.0f%% at the target->terminal "
      "ceiling, %.0f%% idle, %.0f%% at full duplex.\n",
      mainShareToTarget * 100, mainShareToTerminal * 100, mainShareIdle * 100,
      mainShareDuplex * 100);
  std::printf(
      "Pump timer: %.0f ticks/s with a run open; the bare Qt timer: %.0f ticks/s.\n"
      "Bridge CPU and RSS are those of the harness process, less the CPU of the measuring "
      "threads; socat's are those of the socat process.\n",
      pumpTicksPerSecond, timerTicksPerSecond);
  std::printf("Load average (1, 5, 15 min) at the start: %s; at the end: %s; %u cores.\n",
              loadBefore.c_str(), LoadAverage().c_str(), std::thread::hardware_concurrency());
  for (const std::string& failure : gFailures) {
    std::printf("bench: LOST OR REORDERED: %s\n", failure.c_str());
  }
  std::printf("bench: done\n");
  std::fflush(stdout);
  return gFailures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bool soak = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--soak") {
      soak = true;
    } else if (argument == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--soak] [--quick]\n", argv[0]);
      return 2;
    }
  }
  bench::Durations durations;
  if (quick) durations = {0.5, 1, 1, 2, 1, 2};
  if (soak) durations.duplex = bench::kSoakTarget;
  const double expected = 4 * durations.flood + 4 * durations.probes + 2 * durations.idle +
                          durations.tickWatch + durations.duplex + 20;
  bench::StartWatchdog(2 * expected + 60);

  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  try {
    return bench::Run(durations, soak);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: harness failure: %s\n", error.what());
    return 2;
  }
}
