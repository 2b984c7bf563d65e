#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "app/data_pump.h"
#include "platform/seam.h"
#include "platform/testing/doubles.h"
#include "probe/receive_ring.h"
#include "support/clock.h"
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

probe::SendOutcome RecordChunk(std::int32_t count, const std::uint8_t* chunk,
                               std::uint32_t /*timeoutMs*/) {
  gChunks.emplace_back(chunk, chunk + count);
  if (gPort != nullptr) gPort->events.push_back("chunk");
  return probe::SendOutcome::kSent;
}

// A probe on the clock the pump reads: it takes a frame after `waitMs` of it
// when its outcome is kSent and the write's time-out allows; otherwise the
// write lasts its whole time-out and answers the outcome (kNotTaken for a
// time-out too short). Every write's time-out is recorded.
struct ScriptedProbe {
  platform::testing::ScriptedCounter counter{1'000'000};  // one tick a microsecond
  support::MicroClock clock{&counter};
  platform::ScopedOverride<support::MicroClock> useClock{support::ProcessClockSeam(), clock};
  probe::SendOutcome outcome = probe::SendOutcome::kSent;
  std::uint32_t waitMs = 0;
  std::vector<std::uint32_t> timeouts;
  std::vector<std::uint8_t> taken;
  // A line restore lasts this long, or its whole time-out when that is less.
  std::uint32_t restoreMs = 0;
  std::vector<std::uint32_t> restoreTimeouts;
};
ScriptedProbe* gProbe = nullptr;

probe::SendOutcome ScriptedSend(std::int32_t count, const std::uint8_t* chunk,
                                std::uint32_t timeoutMs) {
  gProbe->timeouts.push_back(timeoutMs);
  const bool takes = gProbe->outcome == probe::SendOutcome::kSent && gProbe->waitMs <= timeoutMs;
  gProbe->counter.value += 1000 * static_cast<std::int64_t>(takes ? gProbe->waitMs : timeoutMs);
  if (!takes) {
    return gProbe->outcome == probe::SendOutcome::kSent ? probe::SendOutcome::kNotTaken
                                                        : gProbe->outcome;
  }
  gProbe->taken.insert(gProbe->taken.end(), chunk, chunk + count);
  return probe::SendOutcome::kSent;
}

void ScriptedRestore(std::uint32_t timeoutMs) {
  gProbe->restoreTimeouts.push_back(timeoutMs);
  gProbe->counter.value += 1000 * static_cast<std::int64_t>(std::min(gProbe->restoreMs, timeoutMs));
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
  app::DataPump pump_;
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
    pump_.Tick(port_, RecordChunk);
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
  pump_.Tick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(port_.events,
            (std::vector<std::string>{"write", "write", "write", "read", "read", "chunk"}));
}

TEST_F(DataPumpTest, BytesTakenWhileThePortIsClosedAreDiscarded) {
  for (std::uint8_t b : {'a', 'b'}) ASSERT_TRUE(probe::RingPush(b));
  port_.open = false;
  pump_.Tick(port_, RecordChunk);
  port_.open = true;
  pump_.Tick(port_, RecordChunk);
  EXPECT_TRUE(port_.written.empty());
  EXPECT_TRUE(gChunks.empty());
  std::uint8_t byte = 0;
  EXPECT_FALSE(probe::RingPop(byte));
}

TEST_F(DataPumpTest, AnIdleTickTouchesNeitherSide) {
  port_.open = false;
  pump_.Tick(port_, RecordChunk);
  EXPECT_EQ(port_.calls, 0);
  EXPECT_TRUE(gChunks.empty());
}

TEST_F(DataPumpTest, AFullTransmitBufferLeavesTheRestInTheRing) {
  port_.room = 2;
  for (std::uint8_t b : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(probe::RingPush(b));
  pump_.Tick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'a', 'b'}));
  port_.written.clear();
  pump_.Tick(port_, RecordChunk);
  EXPECT_EQ(port_.written, (std::vector<std::uint8_t>{'c', 'd'})) << "nothing lost, order kept";
}

class SlowProbeTest : public DataPumpTest {
 protected:
  void SetUp() override {
    DataPumpTest::SetUp();
    gProbe = &probe_;
    for (int i = 0; i < 600; ++i) port_.received.push_back(static_cast<std::uint8_t>(i * 7));
  }
  void TearDown() override {
    gProbe = nullptr;
    DataPumpTest::TearDown();
  }
  std::vector<std::uint8_t> Typed() const {
    std::vector<std::uint8_t> typed;
    for (int i = 0; i < 600; ++i) typed.push_back(static_cast<std::uint8_t>(i * 7));
    return typed;
  }
  // The time-outs of the writes of one tick, which must fit in its budget.
  std::vector<std::uint32_t> OneTick(app::LineRestorer restore = nullptr) {
    probe_.timeouts.clear();
    const std::int64_t before = probe_.counter.value;
    pump_.Tick(port_, ScriptedSend, restore);
    EXPECT_LE(probe_.counter.value - before, 1000 * std::int64_t{app::kProbeBudgetMs})
        << "a tick waited longer than its budget";
    return probe_.timeouts;
  }

  ScriptedProbe probe_;
};

// A probe that takes nothing (it NAKs every packet) costs each tick one write
// of the tick's budget; the chunk is kept, nothing more is read from the port,
// and once the probe takes data again every byte goes, in order, once.
TEST_F(SlowProbeTest, AProbeThatTakesNothingCostsATickItsBudgetAndLosesNothing) {
  probe_.outcome = probe::SendOutcome::kNotTaken;
  for (int tick = 0; tick < 5; ++tick) {
    EXPECT_EQ(OneTick(), std::vector<std::uint32_t>{app::kProbeBudgetMs}) << "tick " << tick;
    EXPECT_TRUE(pump_.Holding());
    EXPECT_EQ(port_.received.size(), 600u - 48u) << "the port keeps what the probe cannot take";
  }
  probe_.outcome = probe::SendOutcome::kSent;
  while (!port_.received.empty() || pump_.Holding()) OneTick();
  EXPECT_EQ(probe_.taken, Typed());
}

// A probe that takes each chunk after a wait (a slow line) gets chunks for as
// long as the tick's budget lasts, each write with what is left of it.
TEST_F(SlowProbeTest, ASlowProbeGetsChunksUntilTheTicksBudgetIsUsed) {
  probe_.waitMs = 8;
  EXPECT_EQ(OneTick(), (std::vector<std::uint32_t>{20, 12, 4}));
  EXPECT_TRUE(pump_.Holding()) << "the third chunk did not fit in what was left";
  EXPECT_EQ(probe_.taken.size(), 2 * 48u);
  EXPECT_EQ(port_.received.size(), 600u - 3 * 48u) << "no more read than the kept chunk";
  while (!port_.received.empty() || pump_.Holding()) OneTick();
  EXPECT_EQ(probe_.taken, Typed());
}

// A probe that came back gets the run's line out of the same budget as the
// chunks: however long the line waits, the tick holds the window no longer
// than any other, and the chunks that did not fit wait at the port, in order.
TEST_F(SlowProbeTest, TheLineOfAProbeThatCameBackSharesTheTicksBudget) {
  struct Row {
    std::uint32_t restoreMs;
    std::vector<std::uint32_t> chunkTimeouts;
  };
  probe_.waitMs = 3;
  for (const Row& row : {Row{app::kProbeBudgetMs, {}}, Row{15, {5, 2}}}) {
    probe_.restoreMs = row.restoreMs;
    probe_.restoreTimeouts.clear();
    EXPECT_EQ(OneTick(ScriptedRestore), row.chunkTimeouts) << "restore " << row.restoreMs << " ms";
    EXPECT_EQ(probe_.restoreTimeouts, std::vector<std::uint32_t>{app::kProbeBudgetMs});
    EXPECT_TRUE(pump_.Holding());
  }
  while (!port_.received.empty() || pump_.Holding()) OneTick();
  EXPECT_EQ(probe_.taken, Typed());
}

// A chunk whose writes fail outright is tried again at later ticks and given
// up a second after its first failure, as a write gives up after its
// deadline; then the next chunk goes.
TEST_F(SlowProbeTest, AChunkThatKeepsFailingIsGivenUpAfterTheWriteDeadline) {
  probe_.outcome = probe::SendOutcome::kFailed;
  int ticks = 0;
  do {
    OneTick();
    ++ticks;
  } while (port_.received.size() == 600u - 48u && ticks < 100);
  EXPECT_EQ(ticks, static_cast<int>(app::kFailingChunkLimitMs / app::kProbeBudgetMs) + 2)
      << "the failing chunk was given up after its deadline, not before";
  probe_.outcome = probe::SendOutcome::kSent;
  while (!port_.received.empty() || pump_.Holding()) OneTick();
  const std::vector<std::uint8_t> typed = Typed();
  EXPECT_EQ(probe_.taken, std::vector<std::uint8_t>(typed.begin() + 48, typed.end()));
}

// A chunk still kept when the run ends is not sent into the next run.
TEST_F(SlowProbeTest, AKeptChunkEndsWithTheRun) {
  probe_.outcome = probe::SendOutcome::kNotTaken;
  OneTick();
  ASSERT_TRUE(pump_.Holding());
  port_.open = false;
  pump_.Tick(port_, ScriptedSend);
  EXPECT_FALSE(pump_.Holding());
  port_.open = true;
  port_.received.clear();
  probe_.outcome = probe::SendOutcome::kSent;
  OneTick();
  EXPECT_TRUE(probe_.taken.empty());
}

// A tap (the run's log) sees each byte once, in its direction: a chunk the
// probe keeps over several ticks when read from the port, and bytes from the
// ring only as the port takes them.
TEST_F(SlowProbeTest, ATapSeesEveryByteOnceEachWay) {
  struct Recording final : app::PumpTap {
    void Seen(app::Direction direction, std::span<const std::uint8_t> bytes) override {
      auto& seen = direction == app::Direction::kPcToTarget ? fromPc : toPc;
      seen.insert(seen.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> fromPc;
    std::vector<std::uint8_t> toPc;
  } tap;
  pump_.SetTap(&tap);
  port_.room = 2;
  for (std::uint8_t b : {'a', 'b', 'c'}) ASSERT_TRUE(probe::RingPush(b));
  probe_.outcome = probe::SendOutcome::kNotTaken;
  for (int tick = 0; tick < 3; ++tick) OneTick();
  EXPECT_EQ(tap.fromPc.size(), 48u) << "a kept chunk is seen once";
  EXPECT_EQ(tap.toPc, (std::vector<std::uint8_t>{'a', 'b'})) << "only what the port took";
  probe_.outcome = probe::SendOutcome::kSent;
  port_.room = 1024;
  while (!port_.received.empty() || pump_.Holding()) OneTick();
  EXPECT_EQ(tap.fromPc, Typed());
  EXPECT_EQ(tap.toPc, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
