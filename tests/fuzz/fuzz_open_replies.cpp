// The open sequence's reply handling: OpenProbeChannel against the simulated
// kit, with the probe's answers scripted by the input, then the receive thread
// and CloseProbeChannel.
//
// Input:
//   byte 0  bits 0-1 the probe (0 and 3 the maker's, 1 and 2 the open designs),
//           bit 2 set: status queries go unanswered
//   byte 1  the status byte of the probe's answers and data packets
//   then up to kMostSteps steps, each a kind byte (value mod 5) and its bytes:
//     0  a raw reply queued before the open: a length byte n (mod 72, so also
//        longer than any packet), then n bytes whose byte 1 may claim more
//     1  a transfer fault: one byte, bits 0-1 the pipe (0 IN, 1 OUT, 2 any,
//        3 IN), bits 2-3 the count less one, bits 4-7 the status (8 and 9
//        a time-out when the reads wait, see below)
//     2  target bytes before the open: a length byte (mod 128), then the bytes
//     3  a raw reply queued after the open, as 0
//     4  target bytes after the open, as 2
//
// A read that would wait for the probe is halted at once instead (a quiet
// probe, without waiting out the 200 ms and 500 ms reads); with the
// environment variable LANTERNWAY_FUZZ_REAL_WAITS set the reads wait their
// time-outs, and time-out faults are scripted too.
//
// Checks: the open returns; it reports an open channel exactly when the receive
// thread runs; an open design is never found usable without an answer that
// says so; what the receive thread delivers after the open is exactly the
// payload of the replies and the target's bytes, in order; the ring never gets
// more than all replies carried; the close leaves no channel, no device, no
// driver and no thread behind.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace {

using kitsim::Bytes;
using kitsim::Design;
using kitsim::ProbeId;

constexpr int kMostSteps = 24;
constexpr std::size_t kReplyLengths = 72;
constexpr std::size_t kTargetLengths = 128;
// How long the receive thread may take over what it was given; far beyond
// what it needs, so that only a thread that stopped reading runs into it.
constexpr std::uint32_t kReceiveWaitMs = 5000;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "open replies: %s\n", what);
    std::abort();
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return used_ >= size_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[used_++]; }
  Bytes Take(std::size_t count) {
    const std::size_t taken = std::min(count, size_ - used_);
    Bytes bytes(data_ + used_, data_ + used_ + taken);
    used_ += taken;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// The probe's rule for a usable channel, written out here rather than taken
// from the code under test: high nibble 0xA, channel level 3 or more.
bool SaysUsable(std::uint8_t byte0) {
  return (byte0 & 0xF0) == 0xA0 && (byte0 & 0x0F) >= 3;
}

// The payload the receive thread is to push for a raw reply: bytes 2 up to
// min(L, what one read of a packet delivers).
std::span<const std::uint8_t> PayloadOf(const Bytes& reply, std::size_t packetSize) {
  const std::size_t delivered = std::min(reply.size(), packetSize);
  if (delivered < 2) {
    return {};
  }
  const std::size_t end = std::min<std::size_t>(reply[1], delivered);
  return end > 2 ? std::span<const std::uint8_t>(reply).subspan(2, end - 2)
                 : std::span<const std::uint8_t>{};
}

std::vector<std::uint8_t> PopAll() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t byte = 0;
  while (probe::RingPop(byte)) {
    bytes.push_back(byte);
  }
  return bytes;
}

std::int32_t RingHeld() {
  const probe::ReceiveRing& ring = probe::TheReceiveRing();
  const std::int32_t head = ring.Head();
  const std::int32_t tail = ring.Tail();
  return head >= tail ? head - tail : head + probe::ReceiveRing::kCapacity - tail;
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A joined thread can still be listed for a moment; wait a little for it.
bool ThreadsBackTo(std::size_t count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (ThreadCount() <= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Stands in for a probe that falls quiet: a read on the IN pipe that would
// wait for a reply is halted at once, so that it fails as a quiet read does
// without waiting out its time-out. Armed only while the open runs.
class QuietProbe {
 public:
  explicit QuietProbe(const kitsim::KitSim& sim) : sim_(sim), thread_([this] { Run(); }) {}
  ~QuietProbe() { Stop(); }
  // Ends the thread. The process's exit calls it before the simulated kit's
  // state goes, which a look still under way would otherwise read freed.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  QuietProbe(const QuietProbe&) = delete;
  QuietProbe& operator=(const QuietProbe&) = delete;

  void Arm(ProbeId probe, std::uint32_t pipe) {
    {
      std::lock_guard lock(mutex_);
      probe_ = probe;
      pipe_ = pipe;
      armed_ = true;
    }
    wake_.notify_all();
  }
  // No halt follows once this returns: halts happen under the lock, armed.
  void Disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  static constexpr std::uint32_t kLookMs = 1;

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || armed_; });
      if (quit_) {
        return;
      }
      const ProbeId probe = probe_;
      const std::uint32_t pipe = pipe_;
      lock.unlock();
      bool pending = false;
      try {
        pending = sim_.WaitPending(probe, pipe, kLookMs);
      } catch (const std::logic_error&) {
        pending = false;  // the probe of an earlier input, removed meanwhile
      }
      lock.lock();
      if (pending && armed_ && probe == probe_) {
        usb::WDU_HaltTransfer(usb::TheProbeLink().context.deviceHandle.load(), pipe);
      }
    }
  }

  const kitsim::KitSim& sim_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool armed_ = false;
  ProbeId probe_ = 0;
  std::uint32_t pipe_ = 0;
  std::thread thread_;
};

// Set up once per process: the simulated kit bound as the program's driver
// library, in a program folder of its own (where the maker's-probe reset binds
// it again), and pinned so that it is never unmapped: the fuzzer's coverage
// counters of the library must stay valid.
struct World {
  World()
      : copy(),
        pin(platform::OpenLibrary(copy.libraryPath().string())),
        quiet(copy.sim()),
        realWaits(std::getenv("LANTERNWAY_FUZZ_REAL_WAITS") != nullptr) {
    platform::SetProgramPath((copy.folder() / "lanternway").string());
    Check(pin != nullptr, "the simulated kit cannot be pinned");
  }
  kitsim::KitSimCopy copy;
  platform::LibraryHandle pin;
  QuietProbe quiet;
  bool realWaits;
};

// Never destroyed, so the library stays bound to the end; its folder goes when
// the process exits normally.
World& TheWorld() {
  static World* const world = [] {
    auto* const made = new World;
    std::atexit([] {
      TheWorld().quiet.Stop();
      std::error_code ignored;
      std::filesystem::remove_all(TheWorld().copy.folder(), ignored);
    });
    return made;
  }();
  return *world;
}

KitStatus FaultStatus(std::uint8_t index, bool realWaits) {
  static constexpr KitStatus kStatuses[] = {
      KIT_FAILED,      KIT_STALL, KIT_OVERFLOW,          KIT_CANCELLED,
      KIT_DEVICE_GONE, KIT_BUSY,  KIT_INVALID_PARAMETER, KIT_NOT_INITIALIZED,
  };
  if (realWaits && index >= 8 && index < 10) {
    return KIT_TIMEOUT;
  }
  return kStatuses[index % 8];
}

struct Script {
  Design design = Design::kMakersProbe;
  bool answered = true;
  std::uint8_t statusByte = 0;
  std::vector<Bytes> before;  // raw replies queued before the open
  Bytes targetBefore;
  std::vector<Bytes> after;
  Bytes targetAfter;
};

// Reads the script and applies what comes before the open.
Script Prepare(Input& input, const kitsim::KitSim& sim, ProbeId& probe, KitSimDesign& described,
               bool realWaits) {
  static constexpr Design kDesigns[] = {Design::kMakersProbe, Design::kOpenA, Design::kOpenB,
                                        Design::kMakersProbe};
  Script script;
  const std::uint8_t flags = input.Byte();
  script.design = kDesigns[flags & 3];
  script.answered = (flags & 4) == 0;
  script.statusByte = input.Byte();

  probe = sim.PlugNew(script.design);
  // The target's bytes pass at once: the line's pace would only slow each run.
  sim.SetPacing(probe, 0);
  described = sim.Describe(script.design);
  sim.SetStatusByte(probe, script.statusByte);
  sim.SetStatusReply(probe, script.answered);

  for (int step = 0; step < kMostSteps && !input.Empty(); ++step) {
    switch (input.Byte() % 5) {
      case 0:
        script.before.push_back(input.Take(input.Byte() % kReplyLengths));
        sim.QueueReply(probe, script.before.back());
        break;
      case 1: {
        const std::uint8_t fault = input.Byte();
        const std::uint32_t pipes[] = {described.inPipe, described.outPipe, KITSIM_ANY_PIPE,
                                       described.inPipe};
        sim.FailTransfers(probe, pipes[fault & 3], 1u + ((fault >> 2) & 3u),
                          FaultStatus(static_cast<std::uint8_t>(fault >> 4), realWaits));
        break;
      }
      case 2: {
        const Bytes bytes = input.Take(input.Byte() % kTargetLengths);
        script.targetBefore.insert(script.targetBefore.end(), bytes.begin(), bytes.end());
        sim.FeedTarget(probe, bytes);
        break;
      }
      case 3:
        script.after.push_back(input.Take(input.Byte() % kReplyLengths));
        break;
      default: {
        const Bytes bytes = input.Take(input.Byte() % kTargetLengths);
        script.targetAfter.insert(script.targetAfter.end(), bytes.begin(), bytes.end());
        break;
      }
    }
  }
  return script;
}

// Some answer on the IN pipe says the channel is usable: a queued reply, the
// answer to the status query, or a packet of the target's bytes.
bool AnyAnswerSaysUsable(const Script& script) {
  const bool queued = std::any_of(script.before.begin(), script.before.end(),
                                  [](const Bytes& r) { return !r.empty() && SaysUsable(r[0]); });
  return queued ||
         (SaysUsable(script.statusByte) && (script.answered || !script.targetBefore.empty()));
}

// Waits until the receive thread has delivered `count` bytes into the ring and
// waits on the probe again.
void AwaitDelivery(const kitsim::KitSim& sim, ProbeId probe, std::uint32_t pipe,
                   std::size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveWaitMs);
  while (static_cast<std::size_t>(RingHeld()) < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  Check(sim.WaitPending(probe, pipe, kReceiveWaitMs), "the receive thread stopped reading");
}

void RunOne(Input& input) {
  World& world = TheWorld();
  const kitsim::KitSim& sim = world.copy.sim();
  sim.Reset();
  sim.SetAttachMode(kitsim::AttachMode::kInitWaits);
  Check(PopAll().empty(), "the ring held bytes before the open");
  const std::size_t threadsBefore = ThreadCount();

  platform::testing::RecordingSleeper sleeper;
  platform::testing::RecordingDialog dialogs;
  ProbeId probe = 0;
  KitSimDesign described{};
  const Script script = Prepare(input, sim, probe, described, world.realWaits);

  if (!world.realWaits) {
    world.quiet.Arm(probe, described.inPipe);
  }
  const bool opened = probe::OpenProbeChannel(9600, 'N', 8);
  world.quiet.Disarm();

  probe::ReceiveContext& context = probe::TheReceiveContext();
  Check(probe::ChannelOpen().load() == opened, "the open's result and the channel state differ");
  Check((context.threadHandle != nullptr) == opened,
        "a receive thread runs exactly when the channel is open");
  if (script.design != Design::kMakersProbe && opened) {
    Check(AnyAnswerSaysUsable(script), "an open design was found usable without an answer");
  }

  std::size_t carried = script.targetBefore.size();
  for (const Bytes& reply : script.before) {
    carried += PayloadOf(reply, described.packetSize).size();
  }
  std::vector<std::uint8_t> early;
  if (opened) {
    // What is left of the script before the open, then the replies after it.
    Check(sim.WaitPending(probe, described.inPipe, kReceiveWaitMs),
          "the receive thread stopped reading");
    early = PopAll();
    std::vector<std::uint8_t> expected;
    for (const Bytes& reply : script.after) {
      sim.QueueReply(probe, reply);
      const std::span<const std::uint8_t> payload = PayloadOf(reply, described.packetSize);
      expected.insert(expected.end(), payload.begin(), payload.end());
    }
    sim.FeedTarget(probe, script.targetAfter);
    expected.insert(expected.end(), script.targetAfter.begin(), script.targetAfter.end());
    AwaitDelivery(sim, probe, described.inPipe, expected.size());
    Check(PopAll() == expected,
          "the receive thread delivered other than the replies' payload and the target's bytes");
  }

  probe::CloseProbeChannel();
  Check(!probe::ChannelOpen().load(), "the channel is open after the close");
  Check(context.threadHandle == nullptr, "a receive thread is left after the close");
  Check(usb::TheProbeLink().context.deviceHandle.load() == 0, "a device is held after the close");
  Check(usb::TheProbeLink().driverHandle.load() == 0, "the kit is open after the close");
  const std::vector<std::uint8_t> late = PopAll();
  Check(early.size() + late.size() <= carried,
        "the ring got more bytes than the replies before the open carried");
  Check(ThreadsBackTo(threadsBefore), "a thread outlived the close");

  usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
  usb::CurrentKind().store(usb::ProbeKind::NoProbe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  RunOne(input);
  return 0;
}
