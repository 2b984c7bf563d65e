/*
 * Supplies the fault suites' shared helpers: resource snapshots, hashed byte streams, a watchdog,
 * a counting sleeper, a memory port, a trace counter and the kit and window fixtures. Snapshots
 * list /proc/self/fd and /proc/self/task and read a heap count, and ExpectFlat compares two of
 * them. Pattern streams are deterministic, so any loss, duplicate or reorder shows in Difference
 * or IsSubsequence. KitTest points the program path at a copied simulated kit and keeps that
 * library open until after the copy goes; WindowTest layers the main window over it, with COM8
 * linked to a pty. ReopenTrace counts re-open lines through the trace sink into file-level
 * counters.
 */
#include "tests/faults/fault_harness.h"

#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/program_path.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"
#include "support/trace_log.h"
#include "usb/driver_library.h"
#include "usb/probe_profile.h"

// The sanitizer allocators' own count; absent (null) in a plain build.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace faults {
namespace {

namespace fs = std::filesystem;

// The entries of a /proc folder, each described by `describe`.
template <class Describe>
std::vector<std::string> EntriesOf(const char* folder, Describe describe) {
  std::vector<std::string> entries;
  std::error_code error;
  // The error_code form makes an unreadable folder give an empty list instead of throwing.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    entries.push_back(describe(entry.path()));
  }
  // Sorted, so two snapshots can be compared line by line whatever order the directory lists its
  // entries in.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string LinkTarget(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  // Gives "<name> -> <target>", or "?" as the target when the link cannot be read, for example
  // when the descriptor closed after it was listed.
  return link.filename().string() + " -> " + (error ? std::string("?") : target.string());
}

std::string ThreadName(const fs::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  // Only the first line of comm is read, giving "<task id> <name>".
  return task.filename().string() + " " + name;
}

std::string Listed(const std::vector<std::string>& entries) {
  std::string text;
  // Each entry goes on its own indented line; an empty list gives an empty string.
  for (const std::string& entry : entries) text += "\n    " + entry;
  return text;
}

std::int64_t HeapBytes() {
  // The weak symbol is null unless a sanitizer runtime defines it; otherwise malloc's in-use total
  // from mallinfo2 is used.
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
  }
  return static_cast<std::int64_t>(mallinfo2().uordblks);
}

// The trace lines of TransferWithRetry's re-open.
int gAttempts = 0;
int gSuccesses = 0;
int gFailures = 0;

void CountReopens(const char* line) {
  const std::string_view text(line);
  // The three phrases are checked independently, so a line holding more than one bumps each
  // matching counter.
  if (text.find("Attempting to re-open the device...") != std::string_view::npos) ++gAttempts;
  if (text.find("Result = TRUE") != std::string_view::npos) ++gSuccesses;
  if (text.find("Result = FALSE") != std::string_view::npos) ++gFailures;
}

}  // namespace

bool SoakRun() {
  const char* value = std::getenv("LANTERNWAY_SOAK");
  // Only the exact value "1" turns long forms on; unset, "0" or "true" leave them off.
  return value != nullptr && std::string_view(value) == "1";
}

// ---- Resources. ----

ResourceUse ResourceUse::Now() {
  // Opening /proc/self/fd takes a descriptor of its own; it is counted the
  // same way every time. The heap comes last, so that it holds the lists.
  ResourceUse use;
  use.descriptorTargets = EntriesOf("/proc/self/fd", LinkTarget);
  use.threadNames = EntriesOf("/proc/self/task", ThreadName);
  // The counts are taken from the lists, so a count and its listing always agree.
  use.descriptors = static_cast<int>(use.descriptorTargets.size());
  use.threads = static_cast<int>(use.threadNames.size());
  use.heapBytes = HeapBytes();
  return use;
}

std::ostream& operator<<(std::ostream& out, const ResourceUse& use) {
  return out << use.descriptors << " descriptors, " << use.threads << " threads, " << use.heapBytes
             << " heap bytes"
             << "\n  descriptors:" << Listed(use.descriptorTargets)
             << "\n  threads:" << Listed(use.threadNames);
}

void ExpectFlat(const ResourceUse& before, const ResourceUse& after, std::int64_t heapSlack) {
  // The checks use less-or-equal, so fewer descriptors or threads afterwards also pass.
  EXPECT_LE(after.descriptors, before.descriptors) << "before: " << before << "\nafter:  " << after;
  EXPECT_LE(after.threads, before.threads) << "before: " << before << "\nafter:  " << after;
  // The heap difference is signed: with 1000 bytes before, 1500 after and a slack of 512, 500
  // passes; a shrinking heap always passes.
  EXPECT_LE(after.heapBytes - before.heapBytes, heapSlack)
      << "before: " << before << "\nafter:  " << after;
}

// ---- Bytes. ----

std::uint8_t PatternByte(std::uint32_t stream, std::uint64_t index) {
  // splitmix64 of the index, salted with the stream.
  std::uint64_t z = index + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // Only the low 8 bits of the mixed word become the byte.
  return static_cast<std::uint8_t>((z ^ (z >> 31)) & 0xFF);
}

Bytes Pattern(std::uint32_t stream, std::size_t count, std::uint64_t first) {
  Bytes bytes(count);
  // `first` offsets the index, so Pattern(s, 4, 10) equals bytes 10 to 13 of Pattern(s, 14), and a
  // run can be continued.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = PatternByte(stream, first + i);
  return bytes;
}

bool IsSubsequence(const Bytes& part, const Bytes& whole) {
  // Greedy matching: each byte of `part` takes the first equal byte after the previous match. An
  // empty `part` is always true; {1,3} is in {1,2,3}, while {3,1} is not.
  auto at = whole.begin();
  for (const std::uint8_t byte : part) {
    at = std::find(at, whole.end(), byte);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

std::string Difference(const Bytes& got, const Bytes& expected) {
  // The four-iterator mismatch stops at the shorter end, so a length difference also counts: 3
  // bytes equal to the start of 5 give "got 3 bytes, expected 5; first difference at byte 3".
  const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (g == got.end() && e == expected.end()) return {};
  return "got " + std::to_string(got.size()) + " bytes, expected " +
         std::to_string(expected.size()) + "; first difference at byte " +
         std::to_string(g - got.begin());
}

// ---- Waiting. ----

Watchdog::Watchdog(std::string what, std::chrono::seconds limit) {
  thread_ = std::thread([this, what = std::move(what), limit] {
    std::unique_lock lock(mutex_);
    // The predicate form covers spurious wake-ups and a disarm that came before the wait began;
    // only a real time-out prints and aborts.
    if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: %s (still not back after %lld s)\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    // done_ is set under the mutex, so the waiting thread cannot check it and then miss the
    // notify.
    done_ = true;
  }
  disarmed_.notify_all();
  // Joining keeps the thread from outliving the members it reads.
  thread_.join();
}

// ---- Sleeps. ----

PauseSleeper::~PauseSleeper() {
  probe::StopReceiveThread(probe::TheReceiveContext());
}

void PauseSleeper::SleepMs(std::uint32_t milliseconds) {
  {
    std::lock_guard lock(mutex_);
    // Counted under the lock, but the sleep happens outside it, so other threads can record their
    // waits meanwhile.
    ++counts_[milliseconds];
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(milliseconds <= kLongestSlept ? milliseconds : longWaitMs_));
}

int PauseSleeper::Count(std::uint32_t milliseconds) const {
  std::lock_guard lock(mutex_);
  // find, not operator[], so asking about a length never requested does not insert it.
  const auto found = counts_.find(milliseconds);
  return found == counts_.end() ? 0 : found->second;
}

// ---- PC ports. ----

std::uint8_t MemoryPort::GetChar() {
  // Reading with nothing queued throws, as a real port read would fail.
  if (incoming.empty()) throw app::ComPortError("read byte: nothing received");
  const std::uint8_t byte = incoming.front();
  incoming.pop_front();
  return byte;
}

// ---- Trace. ----

ReopenTrace::ReopenTrace() {
  // The counters are file-level, so constructing a ReopenTrace resets them for every instance, and
  // destroying one detaches the sink for all.
  gAttempts = gSuccesses = gFailures = 0;
  support::Trace().sink = CountReopens;
}
ReopenTrace::~ReopenTrace() {
  support::Trace().sink = nullptr;
}
int ReopenTrace::attempts() const {
  return gAttempts;
}
int ReopenTrace::successes() const {
  return gSuccesses;
}
int ReopenTrace::failures() const {
  return gFailures;
}

// ---- Fixtures. ----

void DrainRing() {
  std::uint8_t byte = 0;
  // Pops until RingPop reports the ring empty.
  while (probe::RingPop(byte)) {
  }
}

std::int32_t RingFill() {
  const probe::ReceiveRing& ring = probe::TheReceiveRing();
  const std::int32_t fill = ring.Head() - ring.Tail();
  // The indices wrap: with head 2 and tail kCapacity - 3, the difference is 5 - kCapacity, and
  // adding kCapacity gives 5.
  return fill < 0 ? fill + probe::ReceiveRing::kCapacity : fill;
}

KitTest::Pin::~Pin() {
  if (handle != nullptr) platform::CloseLibrary(handle);
}

void KitTest::SetUp() {
  savedPath_ = platform::ProgramPath();
  platform::SetProgramPath((copy_.folder() / "lanternway").string());
  // This extra handle keeps the copied kit loaded across the program's own unload and rebind; Pin
  // closes it after the copy is destroyed.
  pin_.handle = platform::OpenLibrary(copy_.libraryPath().string());
  ASSERT_NE(pin_.handle, nullptr);
  sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
  // Drained so no byte left by an earlier test is read as this test's input.
  DrainRing();
}

void KitTest::TearDown() {
  // The channel is closed before the ring is drained, then the probe profile and kind go back to
  // their first-candidate and NoProbe starting values.
  probe::CloseProbeChannel();
  DrainRing();
  usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
  usb::CurrentKind().store(usb::ProbeKind::NoProbe);
  platform::SetProgramPath(savedPath_);
}

void KitTest::LinkPort(int comNumber, const PtyPair& pty) const {
  const fs::path link = copy_.folder() / ("COM" + std::to_string(comNumber));
  std::error_code ignored;
  // Any old link is removed, with errors ignored, so a COM number can be linked again;
  // create_symlink still throws if linking fails.
  fs::remove(link, ignored);
  fs::create_symlink(pty.slavePath(), link);
}

void WindowTest::SetUp() {
  KitTest::SetUp();
  // An ASSERT failure inside KitTest::SetUp returns only from that function, so this check stops
  // the window from being built on a failed setup.
  if (HasFatalFailure()) return;
  LinkPort(8, terminal_);
  form_ = std::make_unique<app::TForm1>();
  form_->show();
  ASSERT_TRUE(usb::TheDriverLibrary().bound.load());
}

void WindowTest::TearDown() {
  if (form_ != nullptr) {
    // The window is closed and destroyed before the rebind and the base teardown.
    form_->close();
    form_.reset();
  }
  usb::BindDriverLibrary();  // the simulation's own clean-up goes through it
  KitTest::TearDown();
}

bool WindowTest::OpenRun() {
  form().startbuttonClick();
  // The run counts as open only when the status label shows the open text.
  return form().Attemptingtoopenlabel->text() == app::kStatusOpen;
}

void WindowTest::CloseRun() {
  form().CloseButtonClick();
}

Bytes WindowTest::TargetReceives(kitsim::ProbeId probe, std::size_t count) {
  Bytes received;
  // Chunks build up across polls and may exceed `count`; the result of Eventually is ignored, so
  // on a time-out the partial bytes come back and Difference reports the gap.
  Eventually([&] {
    const Bytes more = sim().TakeTargetOutput(probe);
    received.insert(received.end(), more.begin(), more.end());
    return received.size() >= count;
  });
  return received;
}

Bytes WindowTest::TerminalReceives(std::size_t count) {
  Bytes received;
  Eventually([&] {
    const Bytes more = terminal_.Read();
    received.insert(received.end(), more.begin(), more.end());
    return received.size() >= count;
  });
  return received;
}

int WindowTest::PortInputPending() {
  int pending = 0;
  // FIONREAD on the port's native descriptor; -1 marks a failed ioctl, never a byte count.
  if (ioctl(form().ApdComPort1.NativeHandle(), FIONREAD, &pending) != 0) return -1;
  return pending;
}

void WindowTest::ExchangeBothWays(kitsim::ProbeId probe, std::uint32_t stream, std::size_t count) {
  const Bytes typed = Pattern(stream, count);
  terminal_.Write(typed);
  const Bytes atTarget = TargetReceives(probe, typed.size());
  EXPECT_EQ(Difference(atTarget, typed), "") << "terminal to target";

  // Stream + 1 gives the return direction its own bytes, so a byte echoed back cannot pass as the
  // target's.
  const Bytes sent = Pattern(stream + 1, count);
  sim().FeedTarget(probe, sent);
  const Bytes atTerminal = TerminalReceives(sent.size());
  EXPECT_EQ(Difference(atTerminal, sent), "") << "target to terminal";
}

}  // namespace faults
