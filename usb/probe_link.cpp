/*
 * Opens the kit's USB layer for the current profile, waits until its attach callbacks have
 * settled, and reports whether a device with the wanted tag was found. OpenProbeByTag closes the
 * layer, stores the tag and calls DiscoverProbe. DiscoverProbe fills the one-entry match table and
 * the event table in the single gLink, calls WDU_Init, then polls attached and attachInProgress.
 * Meanwhile OnDeviceAttach runs on the kit's thread: it counts matching devices, passes over
 * devicesToPass of them, tags the next one by its serial-capture interface, and selects the
 * profile's interface when the tag matches.
 */
#include "usb/probe_link.h"

#include <cinttypes>
#include <cstdio>

#include "platform/sleep.h"
#include "support/text.h"
#include "support/trace_log.h"
#include "usb/driver_library.h"
#include "usb/probe_profile.h"

namespace usb {
namespace {

ProbeLink gLink;

constexpr std::uint32_t kResetPauseMs = 10;
constexpr std::uint32_t kFirstLookMs = 200;
constexpr std::uint32_t kSecondLookMs = 300;
constexpr std::uint32_t kSettlePollMs = 100;
constexpr std::int32_t kTakeDevice = -1;  // true, with all bits set

// A timeout gets two fixed lines; any other status is traced in hex with the event word and
// Stat2Str's text, or an empty string when that text is null.
void TraceWaitProblem(KitStatus status) {
  if (status == KIT_TIMEOUT) {
    support::TraceLine("Timeout expired for connection with the device.");
    support::TraceLine("Check that the device is connected and try again.");
    return;
  }
  const char* text = Stat2Str(status);
  char line[support::kMaxText + 1];
  std::snprintf(line, sizeof line,
                "main: OsEventWait() failed on event $%" PRIX32 ": error $%" PRIX32 " (\"%s\")",
                gLink.context.eventWord.load(), status, text != nullptr ? text : "");
  support::TraceLine(line);
}

// The tag of an offered device: the fixed probe tag when its serial-capture
// interface answers (interface 1 selected, both pipes reset), else its handle
// in hex.
std::string DeviceTag(KitDeviceHandle device) {
  std::string tag = support::Hex8(device);
  if (WDU_SetInterface(device, 1, 0) == KIT_SUCCESS) {
    const ProbeDeviceProfile& profile = CurrentProfile();
    const KitStatus outReset =
        WDU_ResetPipe(device, static_cast<std::uint32_t>(profile.outPipe.load()));
    const KitStatus inReset =
        WDU_ResetPipe(device, static_cast<std::uint32_t>(profile.inPipe.load()));
    if (outReset == KIT_SUCCESS && inReset == KIT_SUCCESS) {
      tag = kProbeTag;
    }
  }
  return tag;
}

}  // namespace

void DeviceContext::Clear() {
  interfaceNumber.store(0);
  alternateSetting.store(0);
  deviceHandle.store(0);
  eventWord.store(0);
  attachError.store(0);
}

ProbeLink& TheProbeLink() {
  return gLink;
}

// WDU_Uninit runs before context.Clear, so the callbacks, whose user data is the context, are
// ended before its fields are zeroed; attached is cleared last, after the pause.
void ResetDiscovery() {
  gLink.openedTag.clear();
  gLink.context.eventWord.store(0);
  if (const KitDriverHandle driver = gLink.driverHandle.load(); driver != 0) {
    WDU_Uninit(driver);
  }
  gLink.driverHandle.store(0);
  gLink.context.Clear();
  platform::SleepMs(kResetPauseMs);
  gLink.attached.store(false);
}

bool OpenProbeByTag(std::string tag) {
  ResetDiscovery();
  // The tag is stored only after ResetDiscovery has closed the layer, because the attach callback
  // reads wantedTag.
  gLink.wantedTag = std::move(tag);
  DiscoverProbe();
  if (!gLink.attached.load()) {
    return false;
  }
  // openedTag changes only on success, so a failed open leaves the previous tag for re-opens.
  gLink.openedTag = gLink.wantedTag;
  gLink.reopenEnabled.store(true);
  return true;
}

void CloseProbe() {
  // Cleared before the reset, so the transfer retry does not re-open the device while the layer is
  // being closed.
  gLink.reopenEnabled.store(false);
  ResetDiscovery();
}

void UnbindDriverLibrary() {
  ResetDiscovery();
  UnloadDriverLibrary();
}

void DiscoverProbe() {
  const ProbeDeviceProfile& profile = CurrentProfile();
  gLink.settleDelayMs.store(0);
  gLink.context.Clear();
  gLink.context.interfaceNumber.store(static_cast<std::uint32_t>(profile.interfaceNumber.load()));
  gLink.context.alternateSetting.store(static_cast<std::uint32_t>(profile.alternateSetting.load()));
  gLink.matchTable = KitMatchEntry{};
  // Narrowed to 16 bits, the width of USB ids; every row's ids fit.
  gLink.matchTable.vendorId = static_cast<std::uint16_t>(profile.vendorId.load());
  gLink.matchTable.productId = static_cast<std::uint16_t>(profile.productId.load());
  gLink.eventTable = KitEventTable{};
  gLink.eventTable.attach = OnDeviceAttach;
  gLink.eventTable.detach = OnDeviceDetach;
  gLink.eventTable.userData = &gLink.context;
  gLink.attachInProgress.store(false);
  gLink.devicesOffered.store(0);

  KitDriverHandle driver = 0;
  const KitStatus status =
      WDU_Init(&driver, &gLink.matchTable, 1, &gLink.eventTable, KIT_INIT_OPTIONS_DEFAULT);
  gLink.lastStatus.store(status);
  if (status != KIT_SUCCESS) {
    support::TraceLine("Notice - Brisken USB driver did not initialize. (" + support::Hex8(status) +
                       ")");
    support::TraceLine(support::CutText("       - Library=" + TheDriverLibrary().libraryPath));
    // Returns with driverHandle still 0 and attached false, so OpenProbeByTag reports failure;
    // lastStatus keeps the failing status.
    return;
  }
  gLink.driverHandle.store(driver);

  platform::SleepMs(kFirstLookMs);
  if (!gLink.attached.load()) {
    // The second look runs only when nothing attached in the first, so discovery waits 200 to 500
    // ms before the settle loop.
    platform::SleepMs(kSecondLookMs);
  }
  // The callbacks have settled after two clear readings 100 ms apart.
  for (;;) {
    while (gLink.attachInProgress.load()) {
      platform::SleepMs(kSettlePollMs);
    }
    platform::SleepMs(kSettlePollMs);
    if (!gLink.attachInProgress.load()) {
      break;
    }
  }

  if (!gLink.attached.load()) {
    // Told by our own driver libraries only: a device the kit saw but could
    // not open, which the window then names instead of only asking for a
    // board to be plugged in.
    KitStatus reason = KIT_SUCCESS;
    // Only the first reason found since OpenProbe reset it is kept, even across later candidates.
    if (KitUnopenedDevices(driver, &reason) != 0 && gLink.unopenedReason.load() == KIT_SUCCESS) {
      gLink.unopenedReason.store(reason);
    }
  }

  const KitStatus transferStatus = gLink.lastStatus.load();
  if (transferStatus != KIT_SUCCESS) {
    TraceWaitProblem(transferStatus);
  } else if (gLink.context.attachError.load() == KIT_SUCCESS) {
    // Only a clean discovery arms the 1000 ms pause, so the first callbacks of this discovery ran
    // without it (it was zeroed above) and only later attaches, such as a re-plug, wait.
    gLink.settleDelayMs.store(kReplugSettleDelayMs);
  }
}

std::int32_t OnDeviceAttach(KitDeviceHandle device, const KitDeviceInfo* info, void* userData) {
  auto* context = static_cast<DeviceContext*>(userData);
  // Set for the whole callback, so DiscoverProbe's settle loop waits until it ends.
  gLink.attachInProgress.store(true);
  bool take = false;
  // Every matching device counts, also one offered while another is held: the
  // channel's open learns so that there is a next one to try.
  const bool matching = context != nullptr && info != nullptr &&
                        info->interfaceNumber == context->interfaceNumber.load();
  // fetch_add returns the earlier count, so the first matching device gets order 0. With
  // devicesToPass at 1, that device is skipped and the second, with order 1, is examined.
  const std::uint32_t order = matching ? gLink.devicesOffered.fetch_add(1) : 0;
  // A nonzero handle means a device is already held, so later devices are only counted.
  if (matching && context->deviceHandle.load() == 0 && order >= gLink.devicesToPass.load()) {
    if (const std::uint32_t delay = gLink.settleDelayMs.load(); delay != 0) {
      platform::SleepMs(delay);
    }
    if (DeviceTag(device) == gLink.wantedTag) {
      context->deviceHandle.store(device);
      const KitStatus selected = WDU_SetInterface(device, context->interfaceNumber.load(),
                                                  context->alternateSetting.load());
      context->attachError.store(selected);
      if (selected != KIT_SUCCESS) {
        context->deviceHandle.store(0);
      } else {
        take = true;
      }
      // Set even when the selection failed. The handle is cleared so transfers see no device, and
      // attachError keeps the failure, which stops the settle delay being armed.
      gLink.attached.store(true);
    }
  }
  gLink.attachInProgress.store(false);
  return take ? kTakeDevice : 0;
}

void OnDeviceDetach(KitDeviceHandle /*device*/, void* userData) {
  // Whichever device went away: only a taken device is ever reported.
  if (auto* context = static_cast<DeviceContext*>(userData)) {
    // Any detach clears the handle.
    context->deviceHandle.store(0);
  }
}

}  // namespace usb
