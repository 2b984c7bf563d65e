#include "usb/probe_survey.h"

#include <atomic>

#include "platform/sleep.h"
#include "usb/driver_library.h"

namespace usb {
namespace {

// As long as a discovery's first look: libraries that offer the devices
// present before WDU_Init returns have done so by then, and the others have
// had the time the open gives them.
constexpr std::uint32_t kFirstLookMs = 200;
constexpr std::uint32_t kSettlePollMs = 100;

// One candidate's search. The callbacks run on the kit's thread; the vector
// is read only after WDU_Uninit has ended that thread.
struct Search {
  const ProbeCandidate* candidate = nullptr;
  std::vector<SurveyedProbe> found;
  std::atomic<bool> inCallback{false};
};

std::int32_t OnOffered(KitDeviceHandle device, const KitDeviceInfo* info, void* userData) {
  auto* search = static_cast<Search*>(userData);
  if (search == nullptr || info == nullptr ||
      info->interfaceNumber != static_cast<std::uint32_t>(search->candidate->interfaceNumber)) {
    return 0;  // a device's other interfaces; it is listed by its channel's
  }
  search->inCallback.store(true);
  SurveyedProbe probe;
  probe.candidate = search->candidate;
  probe.serial = KitDeviceSerial(device);
  // Claiming the channel's interface is what the open would do first: it
  // fails for an interface that another program holds, without a request
  // reaching the device. The claim ends with the handle, which is not taken.
  probe.openable = WDU_SetInterface(device, info->interfaceNumber, info->alternateSetting);
  search->found.push_back(std::move(probe));
  search->inCallback.store(false);
  return 0;
}

void OnGone(KitDeviceHandle /*device*/, void* /*userData*/) {}

void SurveyCandidate(const ProbeCandidate& candidate, std::vector<SurveyedProbe>& probes) {
  Search search;
  search.candidate = &candidate;
  KitMatchEntry match{};
  match.vendorId = static_cast<std::uint16_t>(candidate.vendorId);
  match.productId = static_cast<std::uint16_t>(candidate.productId);
  KitEventTable events{};
  events.attach = OnOffered;
  events.detach = OnGone;
  events.userData = &search;
  KitDriverHandle driver = 0;
  if (WDU_Init(&driver, &match, 1, &events, KIT_INIT_OPTIONS_DEFAULT) != KIT_SUCCESS) {
    return;
  }
  platform::SleepMs(kFirstLookMs);
  while (search.inCallback.load()) {
    platform::SleepMs(kSettlePollMs);
  }
  // Devices present that the library could not open were never offered: they
  // are listed by their ids alone, with why.
  KitStatus reason = KIT_SUCCESS;
  const std::uint32_t unopened = KitUnopenedDevices(driver, &reason);
  WDU_Uninit(driver);
  probes.insert(probes.end(), search.found.begin(), search.found.end());
  for (std::uint32_t i = 0; i < unopened; ++i) {
    probes.push_back({&candidate, {}, reason});
  }
}

}  // namespace

std::vector<SurveyedProbe> SurveyProbes() {
  std::vector<SurveyedProbe> probes;
  if (!TheDriverLibrary().bound.load()) {
    return probes;
  }
  for (const ProbeCandidate& candidate : kProbeCandidates) {
    SurveyCandidate(candidate, probes);
  }
  return probes;
}

}  // namespace usb
