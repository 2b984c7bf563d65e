#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/data_pump.h"
#include "probe/receive_ring.h"
#include "usb/probe_profile.h"

namespace {

// A PC port that records what the pump does with it.
class FakePort final : public app::PcPort {
 public:
  bool IsOpen() const override { return open; }
  bool CharReady() override {
    ++calls;
    if (!open) throw app::ComPortError("closed");
    return !received.empty();
  }
  std::uint8_t GetChar() override {
    ++calls;
    if (!open || received.empty()) throw app::ComPortError("nothing");
    const std::uint8_t byte = received.front();
    received.pop_front();
    events.push_back("read");
    return byte;
  }
  void PutChar(std::uint8_t byte) override {
    ++calls;
    if (!open || written.size() >= room) throw app::ComPortError("refused");
    written.push_back(byte);
    events.push_back("write");
  }
  std::size_t WriteRoom() override { return open ? room - written.size() : 0; }

  bool open = true;
  std::size_t room = 1024;
  std::deque<std::uint8_t> received;
  std::vector<std::uint8_t> written;
  std::vector<std::string> events;
  int calls = 0;
};

std::vector<std::vector<std::uint8_t>> gChunks;
FakePort* gPort = nullptr;

void RecordChunk(std::int32_t count, const std::uint8_t* chunk) {
  gChunks.emplace_back(chunk, chunk + count);
  if (gPort != nullptr) gPort->events.push_back("chunk");
}

void DrainRing() {
  std::uint8_t byte = 0;
  while (probe::RingPop(byte)) {
  }
}

class DataPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainRing();
    gChunks.clear();
    gPort = &port_;
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
  }
  void TearDown() override {
    gPort = nullptr;
    DrainRing();
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
  }

  FakePort port_;
};

std::vector<std::size_t> ChunkSizes() {
  std::vector<std::size_t> sizes;
  for (const auto& chunk : gChunks) sizes.push_back(chunk.size());
  return sizes;
}

TEST_F(DataPumpTest, HundredWaitingBytesLeaveInChunksOfTheProbesLimit) {
  struct Row {
    int candidate;
    std::vector<std::size_t> sizes;
  };
  for (const Row& row : {Row{0, {48, 48, 4}}, Row{1, {28, 28, 28, 16}}, Row{2, {28, 28, 28, 16}}}) {
    usb::CurrentProfile().Load(usb::kProbeCandidates[row.candidate]);
    gChunks.clear();
    for (int i = 0; i < 100; ++i) port_.received.push_back(static_cast<std::uint8_t>(i));
    app::PumpTick(port_, RecordChunk);
    EXPECT_EQ(ChunkSizes(), row.sizes) << "candidate " << row.candidate;
    std::vector<std::uint8_t> joined;
    for (const auto& chunk : gChunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(joined.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(joined[static_cast<std::size_t>(i)], i);
  }
}

TEST_F(DataPumpTest, TheRingGoesToThePortBeforeThePortGoesToTheProbe) {
  for (std::uint8_t b : {'a', 'b', 'c'}) ASSERT_TRUE(probe::RingPush(b));
  port_.received = {'x', 'y'};
  app::PumpTick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(port_.events,
            (std::vector<std::string>{"write", "write", "write", "read", "read", "chunk"}));
}

TEST_F(DataPumpTest, BytesTakenWhileThePortIsClosedAreDiscarded) {
  for (std::uint8_t b : {'a', 'b'}) ASSERT_TRUE(probe::RingPush(b));
  port_.open = false;
  app::PumpTick(port_, RecordChunk);
  port_.open = true;
  app::PumpTick(port_, RecordChunk);
  EXPECT_TRUE(port_.written.empty());
  EXPECT_TRUE(gChunks.empty());
  std::uint8_t byte = 0;
  EXPECT_FALSE(probe::RingPop(byte));
}

TEST_F(DataPumpTest, AnIdleTickTouchesNeitherSide) {
  port_.open = false;
  app::PumpTick(port_, RecordChunk);
  EXPECT_EQ(port_.calls, 0);
  EXPECT_TRUE(gChunks.empty());
}

TEST_F(DataPumpTest, AFullTransmitBufferLeavesTheRestInTheRing) {
  port_.room = 2;
  for (std::uint8_t b : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(probe::RingPush(b));
  app::PumpTick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'a', 'b'}));
  port_.written.clear();
  app::PumpTick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'c', 'd'})) << "nothing lost, order kept";
}

}  // namespace
