// Micro benchmarks of the hot paths: the receive ring, frame building, the
// baud divisor and reply handling.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <thread>

#include "probe/channel_protocol.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"

namespace {

// One push and one pop per iteration on a single thread, so the ring never fills.
void RingPushPop(benchmark::State& state) {
  auto ring = std::make_unique<probe::ReceiveRing>();
  std::uint8_t byte = 0;
  for (auto _ : state) {
    ring->Push(byte);
    ring->Pop(byte);
    benchmark::DoNotOptimize(byte);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RingPushPop);

// A producer thread pushes while the benchmark thread pops: the cost per byte
// when the two indices travel between cores.
void RingAcrossThreads(benchmark::State& state) {
  auto ring = std::make_unique<probe::ReceiveRing>();
  std::atomic<bool> running{true};
  std::thread producer([&] {
    std::uint8_t value = 0;
    while (running.load(std::memory_order_relaxed)) {
      // Push fails when the ring is full. value advances only on success, so the popped bytes
      // count up without gaps.
      if (ring->Push(value)) ++value;
    }
  });
  std::uint8_t byte = 0;
  std::int64_t popped = 0;
  for (auto _ : state) {
    // Spins until the producer has a byte ready, so each iteration includes the wait.
    while (!ring->Pop(byte)) {
    }
    ++popped;
  }
  // The producer stops only after timing ends. Its pushes after the last pop are not counted.
  running.store(false);
  producer.join();
  state.SetItemsProcessed(popped);
}
BENCHMARK(RingAcrossThreads)->UseRealTime();

void PushReplyPacket(benchmark::State& state) {
  auto ring = std::make_unique<probe::ReceiveRing>();
  std::array<std::uint8_t, 64> packet{};
  packet[0] = 0xA3;
  packet[1] = 64;
  std::uint8_t byte = 0;
  for (auto _ : state) {
    probe::PushReply(*ring, packet, 64);
    // Drains the ring so that each iteration's packet finds it empty.
    while (ring->Pop(byte)) {
    }
  }
  state.SetBytesProcessed(state.iterations() * 62);
}
BENCHMARK(PushReplyPacket);

void BuildSetLineFrame(benchmark::State& state) {
  probe::Frame frame{};
  for (auto _ : state) {
    // The inputs are fixed, so every iteration builds the same frame.
    probe::PutSetLine(frame, probe::BaudDivisorFor(9600, 30'000'000), probe::LineFlagsFor('E', 8));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BuildSetLineFrame);

void Divisor(benchmark::State& state) {
  std::int32_t rate = 1200;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe::BaudDivisorFor(rate, 24'000'000));
    rate = rate == 115200 ? 1200 : rate * 2;
  }
}
BENCHMARK(Divisor);

}  // namespace

BENCHMARK_MAIN();
