#pragma once

// One direction of traffic over a measured path: a sender thread that writes
// the source end and a receiver thread that reads the sink end and checks
// every byte. Three patterns:
//   flood   random bytes as fast as the path takes them, at most `window`
//           bytes in flight (the ceiling);
//   paced   random bytes at `rate` bytes a second (a line's full load);
//   probes  single bytes at random intervals around `meanIntervalMs`, each
//           timed from the write to its arrival (the latency).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/ends.h"

namespace bench {

using Clock = std::chrono::steady_clock;

enum class Pattern { kFlood, kPaced, kProbes };

struct FlowOptions {
  Pattern pattern = Pattern::kFlood;
  double seconds = 1;               // how long the sender sends
  std::size_t window = 256 * 1024;  // flood
  std::uint32_t rate = 11520;       // paced
  double meanIntervalMs = 2;        // probes
  // probes: what is taken off the latency of a byte sent at that time (the
  // part of the far end: the UART's byte time, the probe's USB frame)
  std::function<double(std::chrono::steady_clock::time_point sent)> notTheRelays;
  std::uint64_t seed = 1;  // flood and paced: the random bytes
};

struct FlowResult {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Offset of the first byte that differs from what was sent: a byte lost,
  // reordered or changed.
  std::optional<std::uint64_t> firstDifference;
  bool senderFailed = false;
  double seconds = 0;             // from the first write to the last byte received
  std::vector<double> latencies;  // probes: seconds
  double harnessCpuSeconds = 0;   // what the flow's own threads used

  bool Intact() const { return !senderFailed && !firstDifference && received == sent; }
};

class Flow {
 public:
  Flow(End& source, End& sink, FlowOptions options);
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // `finished` runs on the flow's last thread to end.
  void Start(std::function<void()> finished);
  void Join();
  // After Join.
  const FlowResult& result() const { return result_; }

 private:
  void Send();
  void Receive();
  void SendFlood();
  void SendPaced();
  void SendProbes();
  void ThreadEnded();

  End& source_;
  End& sink_;
  const FlowOptions options_;
  std::function<void()> finished_;
  std::atomic<int> running_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> sendDone_{false};
  // The receiver's progress, for a flood sender that waits for room.
  std::mutex progressMutex_;
  std::condition_variable progress_;
  std::vector<Clock::time_point> sendTimes_;  // probes: written before sent_ counts them
  Clock::time_point start_;
  double senderCpu_ = 0;
  bool joined_ = false;
  FlowResult result_;
  std::thread sender_;
  std::thread receiver_;
};

}  // namespace bench
