// A client's line change through the RFC 2217 server, all the way to the
// simulated probe: the default sender sets the run's line, a refused or
// run-less request leaves the probe alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/console/rfc2217.h"
#include "platform/program_path.h"
#include "platform/testing/doubles.h"
#include "probe/probe_channel.h"
#include "tests/support/kit_sim.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace {

using app::console::ProbeLineControl;
using app::console::Rfc2217Server;
using kitsim::Bytes;
using kitsim::Design;
using kitsim::ProbeId;

constexpr std::uint8_t IAC = 255, WILL = 251, SB = 250, SE = 240, COMPORT = 44;

class Rfc2217ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::ProgramPath();
    platform::SetProgramPath((copy_.folder() / "lanternway").string());
    kitPin_ = platform::OpenLibrary(copy_.libraryPath().string());
    sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
    Bytes data, reply;
    server_.Receive(Bytes{IAC, WILL, COMPORT}, data, reply);
  }
  void TearDown() override {
    probe::CloseProbeChannel();
    platform::CloseLibrary(kitPin_);
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
    usb::CurrentDesign().store(usb::ProbeDesign::NoProbe);
    platform::SetProgramPath(savedPath_);
  }

  const kitsim::KitSim& sim() const { return copy_.sim(); }

  // The server's answer to one COM-PORT-OPTION command, without its framing.
  Bytes Ask(const Bytes& command) {
    Bytes request = {IAC, SB, COMPORT};
    request.insert(request.end(), command.begin(), command.end());
    request.push_back(IAC);
    request.push_back(SE);
    Bytes data, reply;
    server_.Receive(request, data, reply);
    if (reply.size() < 5) return {};
    return Bytes(reply.begin() + 3, reply.end() - 2);
  }

  kitsim::KitSimCopy copy_;
  platform::LibraryHandle kitPin_ = nullptr;
  std::string savedPath_;
  platform::testing::RecordingSleeper sleeper_;
  ProbeLineControl control_{app::LineSettings{}};
  Rfc2217Server server_{control_};
};

TEST_F(Rfc2217ProbeTest, AClientsLineChangeSetsTheRunsProbe) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  sim().SetPacing(probe, 0);
  const Bytes at115200 = {101, 0, 1, 0xC2, 0};
  EXPECT_EQ(Ask({1, 0, 0, 4, 176}), at115200) << "taken without a run";
  EXPECT_TRUE(sim().Frames(probe).empty());

  ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8));
  sim().ClearRecords(probe);
  EXPECT_EQ(Ask({1, 0, 0, 4, 176}), (Bytes{101, 0, 0, 4, 176}));
  EXPECT_EQ(sim().LineSettings(probe).divisor, 1562);
  EXPECT_EQ(Ask({3, 2}), (Bytes{103, 2}));
  EXPECT_EQ(sim().LineSettings(probe).divisor, 1562);
  EXPECT_EQ(sim().LineSettings(probe).flags, 0x03);
  EXPECT_EQ(sim().Frames(probe).size(), 2u);

  // Refused: nothing goes to the probe.
  EXPECT_EQ(Ask({1, 0, 3, 0x84, 0}), (Bytes{101, 0, 0, 4, 176}));
  EXPECT_EQ(Ask({3, 4}), (Bytes{103, 2}));
  EXPECT_EQ(sim().Frames(probe).size(), 2u);

  // A frame the probe did not take in time is the run's line all the same: it
  // goes ahead of the next frame.
  sim().ClearRecords(probe);
  sim().FailTransfers(probe, 0x01, 1, KIT_TIMEOUT);
  EXPECT_EQ(Ask({1, 0, 0, 0x25, 0x80}), (Bytes{101, 0, 0, 0x25, 0x80}));
  const std::uint8_t data[64] = {'d'};
  probe::SendProbeData(1, data);
  const std::vector<Bytes> frames = sim().Frames(probe);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6),
            (Bytes{0xAA, 0x05, 0x00, 0x00, 0xC3, 0x03}));
  EXPECT_EQ(frames[1][1], 0x04);
  EXPECT_EQ(control_.Settings().BaudRate, 9600);
  EXPECT_EQ(control_.Settings().ParityLetter, 'O');
}

}  // namespace
