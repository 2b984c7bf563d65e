// The pump's timer and the PC port under it: ticks come once per arming, and
// a tick moves more than one port buffer's worth each way without losing or
// reordering a byte.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/com_port.h"
#include "app/data_pump.h"
#include "platform/program_path.h"
#include "platform/qt/tick_timer.h"
#include "probe/receive_ring.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_events.h"
#include "usb/probe_profile.h"

namespace {

namespace fs = std::filesystem;
using lanternway_test::Eventually;
using lanternway_test::PtyPair;
using lanternway_test::RunEventsFor;

// The kernel timer, and the QTimer that stands in for it on other hosts.
constexpr platform::TickTimer::Kind kKinds[] = {platform::TickTimer::Kind::kBest,
                                                platform::TickTimer::Kind::kQtTimer};

// The 5 ms sleeps outlast the 1 ms interval, so the timer has expired before any event is
// processed; these rows check that stop() then drops the pending notification and start() yields
// exactly one.
TEST(TickTimer, FiresOncePerArmingAndNeverWhenDisarmed) {
  struct Row {
    const char* what;
    void (*act)(platform::TickTimer&);
    int fires;
  };
  const Row rows[] = {
      {"armed once", [](platform::TickTimer&) {}, 1},
      {"disarmed before it is due", [](platform::TickTimer& t) { t.stop(); }, 0},
      {"disarmed after it expired, before its notification ran",
       [](platform::TickTimer& t) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         t.stop();
       },
       0},
      {"armed again after it expired, before its notification ran",
       [](platform::TickTimer& t) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         t.start();
       },
       1},
  };
  for (const auto kind : kKinds) {
    for (const Row& row : rows) {
      platform::TickTimer timer(nullptr, kind);
      timer.setInterval(1);
      int fires = 0;
      QObject::connect(&timer, &platform::TickTimer::timeout, [&] { ++fires; });
      timer.start();
      row.act(timer);
      // Waiting happens only for rows that expect a fire; the fixed 20 ms run then shows that no
      // extra fire follows, and that rows expecting zero stay at zero.
      if (row.fires > 0) {
        EXPECT_TRUE(Eventually([&] { return fires > 0; })) << row.what;
      }
      RunEventsFor(std::chrono::milliseconds(20));
      EXPECT_EQ(fires, row.fires) << row.what << ", kernel timer " << timer.isKernelTimer();
      // A fired timer is no longer active: each arming gives at most one tick.
      EXPECT_FALSE(timer.isActive()) << row.what;
    }
  }
}

// The handler stops and re-arms the timer inside each tick, the way the pump keeps itself going;
// after 20 ticks it must still be active.
TEST(TickTimer, KeepsTickingWhileEachTickArmsItAgain) {
  for (const auto kind : kKinds) {
    platform::TickTimer timer(nullptr, kind);
    timer.setInterval(1);
    int ticks = 0;
    QObject::connect(&timer, &platform::TickTimer::timeout, [&] {
      timer.stop();
      ++ticks;
      timer.start();
    });
    timer.start();
    EXPECT_TRUE(Eventually([&] { return ticks >= 20; }));
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.isKernelTimer(), kind == platform::TickTimer::Kind::kBest);
  }
}

// RecordChunk is passed as a plain function, so the chunks it sees are kept in a global, which
// SetUp clears.
std::vector<std::vector<std::uint8_t>> gChunks;

// Stands in for sending to the probe: it keeps each chunk and always reports kSent, so nothing is
// retried.
probe::SendOutcome RecordChunk(std::int32_t count, const std::uint8_t* chunk,
                               std::uint32_t /*timeoutMs*/) {
  gChunks.emplace_back(chunk, chunk + count);
  return probe::SendOutcome::kSent;
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (i*7 + i/251) & 0xFF, e.g. i=1 gives 7 and i=251 gives 1758 & 0xFF = 222; the i/251
  // term breaks the 256-byte period of i*7, so bytes shifted by a multiple of 256 do not compare
  // equal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The real PC port on the slave of a pty pair, reached as COM8 in a program
// folder of its own; the test is the terminal on the master.
class PumpPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::ProgramPath();
    folder_ = fs::temp_directory_path() / ("lanternway-pump-port-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    // The program's folder is the first place a port number is looked up, so COM8 opens the pty
    // slave.
    fs::create_symlink(pty_.slavePath(), folder_ / "COM8");
    platform::SetProgramPath((folder_ / "lanternway").string());
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
    // The ring and the chunk list are cleared, so bytes left by an earlier test cannot show up in
    // this one's results.
    DrainRing();
    gChunks.clear();
    port_.SetComNumber(8);
    // Buffers of 1024 bytes each way are the "port buffer" that the tests below measure against.
    port_.SetInSize(1024);
    port_.SetOutSize(1024);
    port_.SetOpen(true);
  }
  void TearDown() override {
    port_.SetOpen(false);
    DrainRing();
    platform::SetProgramPath(savedPath_);
    fs::remove_all(folder_);
  }
  static void DrainRing() {
    std::uint8_t byte = 0;
    while (probe::RingPop(byte)) {
    }
  }
  static std::string Sent() {
    std::string joined;
    for (const auto& chunk : gChunks) joined.append(chunk.begin(), chunk.end());
    return joined;
  }

  PtyPair pty_;
  fs::path folder_;
  std::string savedPath_;
  app::ComPort port_;
  app::DataPump pump_;
};

TEST_F(PumpPortTest, ABurstOfSeveralBuffersGoesToTheProbeInOneTick) {
  const std::string burst = Pattern(3000);
  pty_.Write(burst);
  // Once one buffer has been read, a single Tick must deliver all 3,000 bytes, about three
  // buffers, so the tick reads from the port again within itself.
  ASSERT_TRUE(Eventually([&] { return port_.CharReady(); }));  // the event loop read a buffer
  pump_.Tick(port_, RecordChunk);
  EXPECT_EQ(Sent(), burst);
  // Whatever the pump takes in a tick goes to the probe in chunks of at most 48 bytes.
  for (const auto& chunk : gChunks) EXPECT_LE(chunk.size(), 48u);
}

TEST_F(PumpPortTest, ATerminalFasterThanTheProbeIsTakenAFewBuffersATickAndNothingIsLost) {
  const std::string stream = Pattern(40'000);
  std::size_t written = 0;
  std::size_t largestTick = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Sent().size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
    while (written < stream.size()) {
      const ssize_t n = write(pty_.master(), stream.data() + written, stream.size() - written);
      // A zero or failed write (n <= 0) means the pty is full for now; the rest is written on a
      // later pass once a tick has drained it.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    lanternway_test::RunEventsOnce();
    const std::size_t before = Sent().size();
    pump_.Tick(port_, RecordChunk);
    // largestTick is the most one tick sent: the buffer already read plus kRefillsPerDrain refills
    // of 1024 bytes each.
    largestTick = std::max(largestTick, Sent().size() - before);
  }
  EXPECT_EQ(Sent(), stream);
  EXPECT_LE(largestTick, (1 + app::ComPort::kRefillsPerDrain) * 1024u)
      << "one tick holds the window only for a few buffers";
}

TEST_F(PumpPortTest, TheRingGoesToTheTerminalInOneTickAndWaitsWhileTheTerminalIsFull) {
  struct Row {
    std::size_t size;
    bool oneTick;
  };
  // 5,000 bytes fit the pty at once; 300,000 do not, so ticks end with bytes
  // left in the ring until the terminal reads.
  for (const Row row : {Row{5'000, true}, Row{300'000, false}}) {
    const std::string bytes = Pattern(row.size);
    // Every push is asserted, so the 300,000-byte row also checks that the ring holds that many.
    for (const char byte : bytes) ASSERT_TRUE(probe::RingPush(static_cast<std::uint8_t>(byte)));
    pump_.Tick(port_, RecordChunk);
    if (row.oneTick) {
      // Head equal to Tail means the ring is empty.
      EXPECT_EQ(probe::TheReceiveRing().Head(), probe::TheReceiveRing().Tail())
          << "the ring was drained in one tick";
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      lanternway_test::RunEventsOnce();
      received += pty_.ReadText();
      // Each pass runs events so the port's writes reach the pty, reads what the terminal got, and
      // ticks again to move more of the ring; the 20 s deadline bounds a stalled run.
      pump_.Tick(port_, RecordChunk);
    }
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "every byte, in order";
    EXPECT_TRUE(port_.IsOpen()) << "a full terminal does not end the run";
  }
}

}  // namespace
