/*
 * Carries one Flow from Start to Join. Start sets the thread count to two, stamps the start time
 * and launches a sender thread and a receiver thread. The sender runs the flood, paced or probes
 * loop and publishes its count in sent_. The receiver rebuilds the same seeded byte stream, or the
 * index bytes for probes, and checks each byte that arrives. The two threads share sent_,
 * received_, sendDone_ and the progress condition variable, and the flood sender waits on
 * received_ to keep its window. Each thread ends through ThreadEnded, and the last one runs the
 * finished callback.
 */
#include "bench/e2e/flow.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "bench/e2e/process_stats.h"

namespace bench {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kReadCapacity = 64 * 1024;
// Bounds each wait in Read, so the receiver rechecks sendDone_ at least this often even when
// nothing arrives.
constexpr int kReadTimeoutMs = 20;
// No byte for this long after the sender finished: the rest is lost.
constexpr auto kReceiveStall = std::chrono::seconds(5);
// The flood sender gives up when the window stays full this long.
constexpr auto kWindowStall = std::chrono::seconds(10);
// Wake-up step of the paced sender; at 11520 bytes a second each step owes about 58 bytes.
constexpr auto kPacedStep = std::chrono::milliseconds(5);

// The random bytes both sides of a flow agree on.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : state_(seed) {}
  // Hands out each 64-bit word low byte first. Sender and receiver built from one seed therefore
  // see the same sequence however their writes and reads are split.
  std::uint8_t Next() {
    if (left_ == 0) {
      // splitmix64
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    const auto byte = static_cast<std::uint8_t>(word_ & 0xFF);
    word_ >>= 8;
    --left_;
    return byte;
  }
  void Fill(std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = Next();
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Clock::duration Duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

Flow::Flow(End& source, End& sink, FlowOptions options)
    : source_(source), sink_(sink), options_(options) {
  if (options_.pattern == Pattern::kProbes) {
    // Every interval is at least half the mean, so at most seconds*1000/(0.5*mean) probes fit: 5 s
    // at 2 ms gives 5000, plus 8 spare. SendProbes stops at this count, so sendTimes_ never grows
    // while the receiver indexes it.
    const auto most =
        static_cast<std::size_t>(options_.seconds * 1000.0 / (0.5 * options_.meanIntervalMs)) + 8;
    sendTimes_.resize(most);
    result_.latencies.reserve(most);
  }
}

Flow::~Flow() {
  Join();
}

void Flow::Start(std::function<void()> finished) {
  finished_ = std::move(finished);
  // Set before either thread exists, so the first thread to end cannot take the count to zero.
  running_.store(2);
  start_ = Clock::now();
  sender_ = std::thread([this] { Send(); });
  receiver_ = std::thread([this] { Receive(); });
}

void Flow::Join() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  // joined_ keeps a second Join, such as the destructor's, from adding the sender's CPU again.
  if (!joined_ && running_.load() == 0) {
    joined_ = true;
    result_.harnessCpuSeconds += senderCpu_;
  }
}

void Flow::ThreadEnded() {
  // fetch_sub returns the old value, so 1 means this was the last running thread.
  if (running_.fetch_sub(1) == 1 && finished_) finished_();
}

void Flow::Send() {
  switch (options_.pattern) {
    case Pattern::kFlood:
      SendFlood();
      break;
    case Pattern::kPaced:
      SendPaced();
      break;
    case Pattern::kProbes:
      SendProbes();
      break;
  }
  result_.sent = sent_.load();
  // Kept apart from the result and added in Join, because the receiver sets harnessCpuSeconds when
  // it finishes.
  senderCpu_ = ThreadCpuSeconds();
  sendDone_.store(true);
  { std::lock_guard lock(progressMutex_); }
  progress_.notify_all();
  ThreadEnded();
}

void Flow::SendFlood() {
  ByteStream stream(options_.seed);
  std::vector<std::uint8_t> block(kBlock);
  const Clock::time_point end = start_ + Duration(options_.seconds);
  std::uint64_t sent = 0;
  while (Clock::now() < end) {
    {
      std::unique_lock lock(progressMutex_);
      const bool room = progress_.wait_for(
          lock, kWindowStall, [&] { return sent + kBlock <= received_.load() + options_.window; });
      if (!room) {
        result_.senderFailed = true;
        return;
      }
    }
    stream.Fill(block.data(), block.size());
    if (!source_.Write(block.data(), block.size())) {
      result_.senderFailed = true;
      return;
    }
    sent += block.size();
    sent_.store(sent);
  }
}

void Flow::SendPaced() {
  ByteStream stream(options_.seed);
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t sent = 0;
  for (;;) {
    // Clamping elapsed to seconds makes the last pass top the total up to exactly seconds*rate. At
    // 11520 bytes a second, 0.5 s in, 5760 bytes are due.
    const double elapsed = std::min(SecondsBetween(start_, Clock::now()), options_.seconds);
    const auto due = static_cast<std::uint64_t>(elapsed * options_.rate);
    while (sent < due) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(due - sent, kBlock));
      stream.Fill(block.data(), count);
      if (!source_.Write(block.data(), count)) {
        result_.senderFailed = true;
        return;
      }
      sent += count;
      sent_.store(sent);
    }
    if (elapsed >= options_.seconds) return;
    std::this_thread::sleep_for(kPacedStep);
  }
}

void Flow::SendProbes() {
  std::mt19937_64 random(options_.seed);
  std::uniform_real_distribution<double> intervalMs(0.5 * options_.meanIntervalMs,
                                                    1.5 * options_.meanIntervalMs);
  const Clock::time_point end = start_ + Duration(options_.seconds);
  Clock::time_point next = start_;
  for (std::size_t index = 0; index < sendTimes_.size(); ++index) {
    // Uniform between half and one and a half times the mean: 1 to 3 ms for a mean of 2.
    next += Duration(intervalMs(random) / 1000.0);
    if (next >= end) return;
    std::this_thread::sleep_until(next);
    sendTimes_[index] = Clock::now();
    sent_.store(index + 1);  // publishes the send time before the byte leaves
    // The receiver expects offset & 0xFF, so probe bytes repeat every 256.
    const auto byte = static_cast<std::uint8_t>(index & 0xFF);
    if (!source_.Write(&byte, 1)) {
      result_.senderFailed = true;
      return;
    }
  }
}

void Flow::Receive() {
  ByteStream expected(options_.seed);
  std::vector<std::uint8_t> buffer(kReadCapacity);
  const bool probes = options_.pattern == Pattern::kProbes;
  std::uint64_t got = 0;
  Clock::time_point lastArrival = start_;
  std::optional<Clock::time_point> sendDoneSeen;
  for (;;) {
    const std::size_t count = sink_.Read(buffer.data(), buffer.size(), kReadTimeoutMs);
    const Clock::time_point now = Clock::now();
    if (count > 0) {
      // Read once per batch. For probes, a byte at or past this count has no published send time,
      // so it counts as a difference and gets no latency.
      const std::uint64_t sentSoFar = sent_.load();
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t offset = got + i;
        const std::uint8_t wanted =
            probes ? static_cast<std::uint8_t>(offset & 0xFF) : expected.Next();
        const bool known = !probes || offset < sentSoFar;
        // Only the first offset that differs is kept.
        if ((buffer[i] != wanted || !known) && !result_.firstDifference) {
          result_.firstDifference = offset;
        }
        if (probes && known) {
          const Clock::time_point sent = sendTimes_[offset];
          // A byte that left the far end with an earlier one, sooner than
          // its own share says (a probe's frame it joined late), counts as 0.
          const double farEnd = options_.notTheRelays ? options_.notTheRelays(sent) : 0.0;
          result_.latencies.push_back(std::max(0.0, SecondsBetween(sent, now) - farEnd));
        }
      }
      got += count;
      lastArrival = now;
      {
        std::lock_guard lock(progressMutex_);
        received_.store(got);
      }
      progress_.notify_all();
    }
    if (sendDone_.load()) {
      if (got >= sent_.load()) break;
      if (!sendDoneSeen) sendDoneSeen = now;
      // Waits 5 s counted from the later of the last arrival and the moment the sender was first
      // seen done.
      if (now - std::max(lastArrival, *sendDoneSeen) > kReceiveStall) break;  // the rest is lost
    }
  }
  result_.received = got;
  // Measured to the last arrival, so the stall wait does not lower the rate.
  result_.seconds = SecondsBetween(start_, lastArrival);
  result_.harnessCpuSeconds = ThreadCpuSeconds();
  ThreadEnded();
}

}  // namespace bench
