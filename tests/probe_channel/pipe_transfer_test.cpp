// Frame writes with retries, on a probe opened through the simulated kit. The
// process clock is scripted, one microsecond per reading, so that the busy
// waits and the deadline are counted in readings.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/doubles.h"
#include "probe/channel_protocol.h"
#include "probe/pipe_transfer.h"
#include "probe/probe_channel.h"
#include "probe/receive_thread.h"
#include "support/clock.h"
#include "support/trace_log.h"
#include "tests/support/kit_sim.h"
#include "usb/probe_link.h"

namespace {

using kitsim::Design;
using kitsim::ProbeId;

std::vector<std::string> gTrace;
void Sink(const char* line) {
  gTrace.emplace_back(line);
}

class PipeTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
    probe_ = sim().PlugNew(Design::kMakersProbe);
    ASSERT_TRUE(probe::OpenProbeChannel(9600, 'N', 8));
    sim().ClearRecords(probe_);
    gTrace.clear();
    support::Trace().sink = Sink;
    counter_.step = 1;
  }
  void TearDown() override {
    support::Trace().sink = nullptr;
    probe::CloseProbeChannel();
  }

  const kitsim::KitSim& sim() const { return copy_.sim(); }
  int Writes() const {
    int writes = 0;
    for (const kitsim::Call& call : sim().Calls(probe_)) writes += call.kind == KITSIM_CALL_WRITE;
    return writes;
  }
  // Clock readings taken by one frame write.
  int ReadingsOfOneWrite() {
    const probe::Frame frame{0xAA, 0x03};
    const int before = counter_.reads;
    written_ = probe::WriteFrame(frame);
    return counter_.reads - before;
  }

  kitsim::KitSimCopy copy_;
  platform::testing::RecordingSleeper sleeper_;
  ProbeId probe_ = 0;
  platform::testing::ScriptedCounter counter_{1'000'000};
  support::MicroClock clock_{&counter_};
  platform::ScopedOverride<support::MicroClock> useClock_{support::ProcessClockSeam(), clock_};
  bool written_ = false;
};

TEST_F(PipeTransferTest, AFirstAttemptThatSucceedsNeitherWaitsNorTraces) {
  clock_.Init();
  EXPECT_EQ(ReadingsOfOneWrite(), 1) << "the start reading only";
  EXPECT_TRUE(written_);
  EXPECT_EQ(Writes(), 1);
  EXPECT_TRUE(gTrace.empty());
}

TEST_F(PipeTransferTest, RetriesWaitOneHundredThenOneHundredTenMicroseconds) {
  clock_.Init();
  sim().FailTransfers(probe_, 0x01, 2, KIT_FAILED);
  // start; BusyWait(100): its start and 101 more; the reading after attempt 2;
  // BusyWait(110): its start and 111 more; the reading after attempt 3.
  EXPECT_EQ(ReadingsOfOneWrite(), 1 + (1 + 101) + 1 + (1 + 111) + 1);
  EXPECT_TRUE(written_);
  EXPECT_EQ(Writes(), 3);
  EXPECT_EQ(usb::TheProbeLink().lastStatus.load(), KIT_SUCCESS);
}

TEST_F(PipeTransferTest, AWriteThatKeepsFailingEndsAtTheDeadline) {
  clock_.Init();
  sim().FailTransfers(probe_, 0x01, 100'000, KIT_FAILED);
  ReadingsOfOneWrite();
  EXPECT_FALSE(written_);
  EXPECT_EQ(usb::TheProbeLink().lastStatus.load(), KIT_FAILED);
  // Waits of 100 + 110 + ... microseconds pass one second after ~437 retries.
  EXPECT_GE(Writes(), 430);
  EXPECT_LE(Writes(), 445);
  EXPECT_TRUE(gTrace.empty());
}

TEST_F(PipeTransferTest, ABlankTagIsNeverReopened) {
  usb::TheProbeLink().openedTag = " \t\r\n";
  sim().FailTransfers(probe_, 0x01, 3, KIT_DEVICE_GONE);
  clock_.Init();
  ReadingsOfOneWrite();
  EXPECT_TRUE(written_);
  EXPECT_EQ(Writes(), 4);
  EXPECT_TRUE(gTrace.empty()) << "no re-open";
}

TEST_F(PipeTransferTest, AClosedLinkIsRetriedButNotReopened) {
  usb::TheProbeLink().reopenEnabled.store(false);
  sim().FailTransfers(probe_, 0x01, 1, KIT_DEVICE_GONE);
  clock_.Init();
  ReadingsOfOneWrite();
  EXPECT_TRUE(written_);
  EXPECT_TRUE(gTrace.empty());
}

// Runs `action` for each sleep of the test's own thread: during a frame write,
// those are the re-open's. Other threads' sleeps go to the sleeper in place.
// The receive thread sleeps through it after a failed read, so it is stopped
// before this sleeper goes.
class DuringReopen final : public platform::Sleeper {
 public:
  explicit DuringReopen(std::function<void(std::uint32_t)> action) : action_(std::move(action)) {}
  ~DuringReopen() { probe::StopReceiveThread(probe::TheReceiveContext()); }
  DuringReopen(const DuringReopen&) = delete;
  DuringReopen& operator=(const DuringReopen&) = delete;
  void SleepMs(std::uint32_t milliseconds) override {
    if (std::this_thread::get_id() == owner_) {
      action_(milliseconds);
    } else {
      previous_.SleepMs(milliseconds);
    }
  }

 private:
  std::function<void(std::uint32_t)> action_;
  std::thread::id owner_ = std::this_thread::get_id();
  platform::Sleeper& previous_ = platform::SleeperSeam().Get();
  platform::ScopedOverride<platform::Sleeper> override_{platform::SleeperSeam(), *this};
};

TEST_F(PipeTransferTest, TheDeadlineCountsFromTheFirstAttemptAndIncludesTheReopen) {
  std::int64_t reopenUs = 0;
  DuringReopen reopen([&](std::uint32_t milliseconds) {
    reopenUs += std::int64_t{milliseconds} * 1000;
    counter_.value += std::int64_t{milliseconds} * 1000;  // one tick a microsecond
  });
  sim().FailTransfers(probe_, 0x01, 1, KIT_DEVICE_GONE);
  sim().FailTransfers(probe_, 0x01, 100'000, KIT_FAILED);
  clock_.Init();
  const std::int64_t before = counter_.value;
  ReadingsOfOneWrite();
  const std::int64_t spent = counter_.value - before;
  EXPECT_FALSE(written_);
  ASSERT_GT(reopenUs, 0) << "no re-open";
  EXPECT_GT(spent, 1'000'000);
  // Past the second by no more than one retry's wait (under 5 ms), not by the
  // re-open's time again.
  EXPECT_LT(spent, 1'010'000) << "the re-open took " << reopenUs << " us";
}

TEST_F(PipeTransferTest, TheRetryAfterAReopenCarriesTheFrameTheReopenOverwrote) {
  int overwrites = 0;
  DuringReopen reopen([&](std::uint32_t) {
    probe::TheTransferBuffer().fill(0xEE);
    ++overwrites;
  });
  sim().FailTransfers(probe_, 0x01, 1, KIT_DEVICE_GONE);
  clock_.Init();
  ReadingsOfOneWrite();
  EXPECT_TRUE(written_);
  ASSERT_GT(overwrites, 0) << "no re-open";
  kitsim::Bytes frame{0xAA, 0x03};
  frame.resize(64, 0);
  // The re-opened probe gets the run's line (9600 baud) first.
  kitsim::Bytes line{0xAA, 0x05, 0x00, 0x00, 0xC3, 0x00};
  line.resize(64, 0);
  EXPECT_EQ(sim().Frames(probe_), (std::vector<kitsim::Bytes>{line, frame}));
}

TEST_F(PipeTransferTest, AFailedReadReportsLengthZero) {
  std::array<std::uint8_t, 64> reply{};
  std::int32_t length = 99;
  KitStatus status = KIT_SUCCESS;
  probe::CloseProbeChannel();  // the receive thread must not take the fault
  ASSERT_TRUE(usb::OpenProbeByTag(usb::kProbeTag));
  sim().FailTransfers(probe_, 0x83, 1, KIT_STALL);
  EXPECT_FALSE(probe::ReadReply(reply, length, 50, &status));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(status, KIT_STALL);
  EXPECT_EQ(usb::TheProbeLink().lastStatus.load(), KIT_STALL);
}

}  // namespace
