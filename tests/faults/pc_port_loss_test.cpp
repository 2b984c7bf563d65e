// The PC port vanishes in the middle of a run (the terminal's end of the pty
// pair is closed while bytes flow both ways, or while the line is quiet): the
// port closes itself, and the run waits for it with the loss on the status
// line rather than "Open." over a run that moves nothing. The probe side stays
// open and what the target sends meanwhile is dropped. When the port's name
// leads to a device again, the run takes it without the user; "Close Port"
// ends the wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "probe/channel_protocol.h"
#include "probe/receive_ring.h"
#include "probe/receive_thread.h"
#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

using kitsim::Design;
using kitsim::ProbeId;

using PcPortLossTest = WindowTest;

TEST_F(PcPortLossTest, AVanishedTerminalIsAwaitedAndTheRunGoesOnOnceItIsBack) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // The target below sends faster than the line would carry.
  sim().SetPacing(probe, 0);
  ASSERT_TRUE(OpenRun());
  ExchangeBothWays(probe, 20, 200);

  // The target sends all along.
  std::atomic<bool> sending{true};
  std::thread target([&] {
    for (std::uint64_t first = 0; sending.load(); first += 64) {
      sim().FeedTarget(probe, Pattern(22, 64, first));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_FALSE(TerminalReceives(1000).empty());

  // The terminal types a burst and is gone before the pump has read it all.
  terminal().Write(Pattern(23, 2000));
  terminal().CloseMaster();
  EXPECT_TRUE(Eventually([&] { return !form().ApdComPort1.Open(); }))
      << "the port did not notice its device went away";
  EXPECT_TRUE(
      Eventually([&] { return form().Attemptingtoopenlabel->text() == app::kStatusPortLost; }));

  // The run waits: probe side open, "Close Port" ready, the lists kept.
  RunEventsFor(300ms);  // through a few tries to open the port again
  EXPECT_TRUE(probe::ChannelOpen().load()) << "the probe side closed behind a lost port";
  EXPECT_NE(probe::TheReceiveContext().threadHandle, nullptr);
  EXPECT_TRUE(form().TheBridge().PcPortOpened);
  EXPECT_TRUE(form().CloseButton->isEnabled());
  EXPECT_FALSE(form().startbutton->isEnabled());
  EXPECT_FALSE(form().PortBox->isEnabled());
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), app::kStatusPortLost);
  EXPECT_TRUE(form().Timer1->isActive()) << "the pump goes on ticking";

  // The link itself goes too, as socat's does when it ends: the run waits
  // for that name, rather than open another port in its place.
  std::filesystem::remove(folder() / "COM8");
  RunEventsFor(600ms);
  EXPECT_FALSE(form().ApdComPort1.Open());
  EXPECT_EQ(form().ApdComPort1.TerminalPath(), "");

  // The port comes back under its name: the run takes it by itself.
  PtyPair back;
  LinkPort(8, back);
  EXPECT_TRUE(Eventually([&] { return form().ApdComPort1.Open(); }, 5s))
      << "the port was not opened again";
  EXPECT_TRUE(Eventually([&] { return form().Attemptingtoopenlabel->text() == app::kStatusOpen; }));
  sending.store(false);
  target.join();
  RunEventsFor(50ms);
  static_cast<void>(back.Read());  // what the target sent as the port came back

  const Bytes typed = Pattern(24, 300);
  back.Write(typed);
  EXPECT_EQ(Difference(TargetReceives(probe, typed.size()), typed), "");
  const Bytes sent = Pattern(25, 300);
  sim().FeedTarget(probe, sent);
  Bytes atTerminal;
  EXPECT_TRUE(Eventually([&] {
    const Bytes more = back.Read();
    atTerminal.insert(atTerminal.end(), more.begin(), more.end());
    return atTerminal.size() >= sent.size();
  }));
  EXPECT_EQ(Difference(atTerminal, sent), "");

  form().CloseButtonClick();
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_TRUE(form().startbutton->isEnabled());
}

// A pair of ptys linked by socat, as a user makes one: the program's end is
// linked as COM8, a terminal holds the other; the pair goes when socat ends.
class SocatPair {
 public:
  explicit SocatPair(const std::filesystem::path& folder) : folder_(folder) {
    const std::string program = "pty,raw,echo=0,link=" + (folder / "program-end").string();
    const std::string terminal = "pty,raw,echo=0,link=" + (folder / "terminal-end").string();
    std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>(program.c_str()),
                            const_cast<char*>(terminal.c_str()), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~SocatPair() {
    End();
    if (terminal_ >= 0) close(terminal_);
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  // The program's end, once socat made both and the terminal holds its own;
  // empty when socat made none.
  std::string ProgramEnd() {
    if (pid_ <= 0 || !Eventually([&] {
          return std::filesystem::exists(folder_ / "terminal-end") &&
                 std::filesystem::exists(folder_ / "program-end");
        })) {
      return {};
    }
    terminal_ = open((folder_ / "terminal-end").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return std::filesystem::canonical(folder_ / "program-end").string();
  }
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = 0;
  int terminal_ = -1;
};

// Nothing flows when the port goes, so no write of the pump's fails: only the
// hang-up itself tells. Each way a terminal's port goes: a tty that hangs up
// under the open port (a USB adapter pulled, the master of a pty pair closed)
// and a socat pair whose relay ends.
TEST_F(PcPortLossTest, APortThatGoesWhileTheLineIsQuietIsNoticedAndCloseEndsTheWait) {
  PauseSleeper sleeper;
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  struct Way {
    const char* name;
    std::function<void()> makePort;  // links COM8 to the port
    std::function<void()> takeAway;
  };
  std::unique_ptr<SocatPair> socat;
  const Way ways[] = {
      {"the tty hangs up (the pty's master closed)", [] {}, [&] { terminal().CloseMaster(); }},
      {"the relay of a socat pair ends",
       [&] {
         socat = std::make_unique<SocatPair>(folder());
         const std::string end = socat->ProgramEnd();
         ASSERT_FALSE(end.empty()) << "socat made no pty pair";
         std::filesystem::remove(folder() / "COM8");
         std::filesystem::create_symlink(end, folder() / "COM8");
       },
       [&] { socat->End(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.makePort();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(OpenRun()) << form().Attemptingtoopenlabel->text().toStdString();
    RunEventsFor(50ms);  // the line is quiet; the run sits open

    way.takeAway();
    EXPECT_TRUE(Eventually([&] { return !form().ApdComPort1.Open(); }))
        << "the port did not notice its device hung up";
    EXPECT_TRUE(
        Eventually([&] { return form().Attemptingtoopenlabel->text() == app::kStatusPortLost; }));
    EXPECT_TRUE(probe::ChannelOpen().load());

    // "Close Port" ends the wait.
    form().CloseButtonClick();
    EXPECT_FALSE(probe::ChannelOpen().load());
    EXPECT_TRUE(form().startbutton->isEnabled());
    EXPECT_FALSE(form().TheBridge().PcPortOpened);
  }
}

}  // namespace
}  // namespace faults
