// Discovery while no driver library is bound: every kit call is inert and the
// init answers 0x1234BEEF.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/doubles.h"
#include "support/trace_log.h"
#include "usb/driver_library.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace {

// Lines the trace writes while Sink is installed; the test clears it before use.
std::vector<std::string> gTrace;
void Sink(const char* line) {
  gTrace.emplace_back(line);
}

// With the library unloaded, init fails. The notice reports the library path set just before, and
// the discovery stops after one pause with no layer, no attach and no opened tag, keeping init's
// status in lastStatus.
TEST(DiscoveryUnbound, AFailedInitWritesTheNoticeAndFindsNothing) {
  platform::testing::RecordingSleeper sleeper;
  gTrace.clear();
  support::Trace().sink = Sink;
  usb::UnloadDriverLibrary();
  usb::TheDriverLibrary().libraryPath = "/opt/lanternway/WDAPI900.DLL";

  EXPECT_FALSE(usb::OpenProbeByTag(usb::kProbeTag));

  support::Trace().sink = nullptr;
  EXPECT_EQ(gTrace,
            (std::vector<std::string>{"Notice - Brisken USB driver did not initialize. (1234BEEF)",
                                      "       - Library=/opt/lanternway/WDAPI900.DLL"}));
  EXPECT_EQ(sleeper.Sleeps(), std::vector<std::uint32_t>{10}) << "only the reset's pause";
  EXPECT_EQ(usb::TheProbeLink().lastStatus.load(), 0x1234BEEFu);
  EXPECT_EQ(usb::TheProbeLink().driverHandle.load(), 0u);
  EXPECT_FALSE(usb::TheProbeLink().attached.load());
  EXPECT_EQ(usb::TheProbeLink().openedTag, "");
}

TEST(DiscoveryUnbound, AFailedOpenProbeLeavesRowOneAndNoProbe) {
  platform::testing::RecordingSleeper sleeper;
  usb::UnloadDriverLibrary();
  // Row two is loaded first, so the checks below show a failed OpenProbe restoring row one's
  // values.
  usb::CurrentProfile().Load(usb::kProbeCandidates[2]);

  EXPECT_FALSE(usb::OpenProbe());

  // One search per row, each ending after the 10 ms pause because init fails.
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<std::uint32_t>{10, 10, 10})) << "three searches";
  EXPECT_EQ(usb::CurrentKind().load(), usb::ProbeKind::NoProbe);
  const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
  EXPECT_EQ(profile.vendorId.load(), 0x1357);
  EXPECT_EQ(profile.productId.load(), 0x0504);
  EXPECT_EQ(profile.packetSize.load(), 64);
  EXPECT_EQ(profile.outPipe.load(), 1);
  EXPECT_EQ(profile.inPipe.load(), 0x83);
  EXPECT_EQ(profile.referenceClockHz.load(), 30'000'000);
}

}  // namespace
