// The probes present as a list of them finds them, on the simulated kit: each
// with its serial number and whether it can be opened, or why not, and none
// touched beyond the claim of its channel's interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/doubles.h"
#include "tests/support/kit_sim.h"
#include "usb/probe_survey.h"

namespace {

using kitsim::Design;
using kitsim::ProbeId;
using kitsim::Switch;

TEST(ProbeSurvey, NamesEachProbeAndWhyOneCannotBeOpenedWithoutUsingAny) {
  const kitsim::KitSimCopy copy;
  const kitsim::KitSim& sim = copy.sim();
  sim.SetAttachMode(kitsim::AttachMode::kInitWaits);
  platform::testing::RecordingSleeper sleeper;
  const ProbeId free = sim.PlugNew(Design::kMakersProbe);
  // Its interface claimed by another program.
  const ProbeId held = sim.AddProbe(Design::kOpenA);
  sim.SetStatus(held, Switch::kCapture, KIT_BUSY);
  sim.Plug(held);
  // A device node this user may not open: seen, never offered.
  const ProbeId denied = sim.AddProbe(Design::kOpenB);
  sim.SetStatus(denied, Switch::kOpen, KIT_ACCESS_DENIED);
  sim.Plug(denied);

  const std::vector<usb::SurveyedProbe> probes = usb::SurveyProbes();
  ASSERT_EQ(probes.size(), 3u);
  const struct {
    const char* design;
    std::string serial;
    KitStatus openable;
  } expected[] = {
      {"Tessaro", "LW0504A1", KIT_SUCCESS},
      {"KESTRA", "LW0042B2", KIT_BUSY},
      {"Voskar", "", KIT_ACCESS_DENIED},
  };
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(expected[i].design);
    EXPECT_STREQ(probes[i].candidate->name, expected[i].design);
    EXPECT_EQ(probes[i].serial, expected[i].serial);
    EXPECT_EQ(probes[i].openable, expected[i].openable);
  }
  // No frame, no pipe reset: only the claim of the channel's interface.
  for (const ProbeId probe : {free, held, denied}) {
    for (const kitsim::Call& call : sim.Calls(probe)) {
      EXPECT_EQ(call.kind, KITSIM_CALL_SET_INTERFACE) << "probe " << probe;
    }
  }
  EXPECT_EQ(sim.OpenDrivers(), 0u);
}

TEST(ProbeSurvey, FindsNothingWhileNoLibraryIsBound) {
  EXPECT_TRUE(usb::SurveyProbes().empty());
}

}  // namespace
