#include "drivers/kit-libusb/watch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "drivers/common/library_hold.h"
#include "drivers/kit-libusb/kit_status.h"

namespace kitusb {
namespace {

using namespace std::chrono_literals;

// How often the device list is read where there are no hotplug notices.
constexpr auto kPollInterval = 250ms;
// The longest the watch thread stays in libusb's event handling before it looks
// at its own work again.
constexpr long kEventWaitMicroseconds = 100'000;
// A device that cannot be opened yet (the permissions of a fresh device node
// may lag behind its arrival) is tried this often, this far apart.
constexpr int kOpenAttempts = 4;
constexpr auto kOpenRetryDelay = 250ms;
// The longest WDU_Init waits for the offers of the devices present at init.
constexpr auto kFirstRoundBound = 2s;

// LANTERNWAY_USB_WATCH=poll watches by reading the device list even where
// libusb offers hotplug notices, for hosts whose notices do not arrive (a
// container without udev, for one).
bool PollingRequested() {
  const char* watch = std::getenv("LANTERNWAY_USB_WATCH");
  return watch != nullptr && std::string_view(watch) == "poll";
}

struct ContextExit {
  void operator()(libusb_context* context) const { libusb_exit(context); }
};

// The alternate setting an interface is at, as the kernel keeps it in sysfs:
// no request reaches the device and nothing is claimed. An interface nobody
// has touched is at its first setting, which is also the answer wherever the
// kernel's record cannot be read or names no setting the interface has.
std::uint32_t ActiveAlternateSetting(libusb_device* usb, const libusb_config_descriptor& config,
                                     const libusb_interface& described) {
#if defined(__linux__)
  std::uint8_t ports[7];  // the most hubs a USB device can be behind, and its own port
  const int depth = libusb_get_port_numbers(usb, ports, static_cast<int>(sizeof ports));
  if (depth <= 0) {
    return 0;
  }
  std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(usb)) + "-";
  for (int i = 0; i < depth; ++i) {
    path += (i > 0 ? "." : "") + std::to_string(ports[i]);
  }
  path += ":" + std::to_string(config.bConfigurationValue) + "." +
          std::to_string(described.altsetting[0].bInterfaceNumber) + "/bAlternateSetting";
  std::ifstream file(path);
  unsigned setting = 0;
  if (file >> setting) {
    for (int i = 0; i < described.num_altsetting; ++i) {
      if (described.altsetting[i].bAlternateSetting == setting) {
        return setting;
      }
    }
  }
#else
  (void)usb;
  (void)config;
  (void)described;
#endif
  return 0;
}

// Whether the configuration was read whole: every interface and endpoint it
// names is there, and its descriptors add up to wTotalLength. A device whose
// configuration descriptor ends early, or whose last descriptor runs past the
// end, is described by libusb with interfaces that name endpoints and have no
// array for them, or with the endpoints that did not fit left out.
bool Whole(const libusb_config_descriptor& config) {
  if (config.bNumInterfaces > 0 && config.interface == nullptr) {
    return false;
  }
  long length = config.bLength + config.extra_length;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& described = config.interface[i];
    if (described.num_altsetting > 0 && described.altsetting == nullptr) {
      return false;
    }
    for (int setting = 0; setting < described.num_altsetting; ++setting) {
      const libusb_interface_descriptor& alternate = described.altsetting[setting];
      if (alternate.bNumEndpoints > 0 && alternate.endpoint == nullptr) {
        return false;
      }
      length += alternate.bLength + alternate.extra_length;
      for (int e = 0; e < alternate.bNumEndpoints; ++e) {
        length += alternate.endpoint[e].bLength + alternate.endpoint[e].extra_length;
      }
    }
  }
  return length == config.wTotalLength;
}

struct ConfigFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// The interfaces of the device's active configuration, by interface number.
// A device without one (not configured), or whose configuration is not whole,
// offers none.
std::vector<OfferedInterface> DescribeInterfaces(libusb_device* usb) {
  libusb_device_descriptor descriptor{};
  libusb_config_descriptor* parsed = nullptr;
  if (libusb_get_device_descriptor(usb, &descriptor) != 0 ||
      libusb_get_active_config_descriptor(usb, &parsed) != 0) {
    return {};
  }
  const std::unique_ptr<libusb_config_descriptor, ConfigFree> owned(parsed);
  const libusb_config_descriptor* const config = owned.get();
  if (!Whole(*config)) {
    return {};
  }
  std::vector<OfferedInterface> interfaces;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& described = config->interface[i];
    if (described.num_altsetting <= 0) {
      continue;
    }
    OfferedInterface offered{};
    offered.info.vendorId = descriptor.idVendor;
    offered.info.productId = descriptor.idProduct;
    offered.info.interfaceNumber = described.altsetting[0].bInterfaceNumber;
    offered.info.alternateSetting = ActiveAlternateSetting(usb, *config, described);
    offered.info.interfaceCount = config->bNumInterfaces;
    for (int setting = 0; setting < described.num_altsetting; ++setting) {
      const libusb_interface_descriptor& alternate = described.altsetting[setting];
      for (int e = 0; e < alternate.bNumEndpoints; ++e) {
        const unsigned char address = alternate.endpoint[e].bEndpointAddress;
        if (std::find(offered.endpoints.begin(), offered.endpoints.end(), address) ==
            offered.endpoints.end()) {
          offered.endpoints.push_back(address);
        }
      }
    }
    interfaces.push_back(std::move(offered));
  }
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const OfferedInterface& a, const OfferedInterface& b) {
                     return a.info.interfaceNumber < b.info.interfaceNumber;
                   });
  return interfaces;
}

// Without a udev rule only root may open a probe. Skipping it silently would
// leave the user with "no probe found" and no hint, so one line names the
// device and the remedy, once each time the device arrives.
void ReportNoPermission(libusb_device* usb) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(usb, &descriptor) != 0) {
    return;
  }
#if defined(_WIN32)
  // Windows refuses a device that another program holds open.
  constexpr const char* kRemedy = "another program may hold it";
#else
  constexpr const char* kRemedy =
      "install the udev rule 60-lanternway.rules (see the README, \"Troubleshooting\")";
#endif
  char line[256];
  const int length = std::snprintf(
      line, sizeof line, "lanternway: no permission to open USB device %03u/%03u (%04x:%04x); %s\n",
      static_cast<unsigned>(libusb_get_bus_number(usb)),
      static_cast<unsigned>(libusb_get_device_address(usb)),
      static_cast<unsigned>(descriptor.idVendor), static_cast<unsigned>(descriptor.idProduct),
      kRemedy);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
    std::fwrite(line, 1, static_cast<std::size_t>(length), stderr);  // one write: one whole line
  }
}

}  // namespace

KitStatus Watch::Start(const KitMatchEntry* matchTable, std::uint32_t matchCount,
                       const KitEventTable& events, KitDriverHandle* id) {
  libusb_context* context = nullptr;
  if (const int initialized = libusb_init(&context); initialized != 0) {
    return FromLibusbError(initialized);
  }
  std::unique_ptr<libusb_context, ContextExit> owned(context);
  auto watch = std::make_unique<Watch>(context, matchTable, matchCount, events);
  static_cast<void>(owned.release());  // the watch's from here
  watch->polling_ = PollingRequested() || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0 ||
                    !watch->RegisterHotplug();

  Registry& registry = TheRegistry();
  KitDriverHandle added = 0;
  {
    std::lock_guard lock(registry.mutex);
    added = registry.drivers.Add(watch.get());
  }
  if (added == 0) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
  try {
    watch->thread_ = std::thread(&Watch::Run, watch.get());
  } catch (const std::system_error&) {
    std::lock_guard lock(registry.mutex);
    registry.drivers.Remove(added);
    return KIT_INSUFFICIENT_RESOURCES;
  }
  // Until its WDU_Uninit the watch's thread runs this library's code: a
  // program that releases the library with a driver open leaves it loaded.
  watch->libraryHold_ = drivers::HoldThisLibrary();
  // A program may look for its device right after WDU_Init, for as long as it
  // sees fit; the offers made on the watch thread must not come later than
  // that. Nothing is held here that a callback's call could need.
  watch.release()->AwaitFirstRound();  // the registry's now
  *id = added;
  return KIT_SUCCESS;
}

void Watch::Stop(KitDriverHandle id) {
  Registry& registry = TheRegistry();
  Watch* watch = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    watch = registry.drivers.Find(id);
    // From a callback of its own the thread could never be joined; the kit's
    // rules forbid that call, and it is refused rather than left to hang.
    if (watch == nullptr || watch->OnWatchThread()) {
      return;
    }
    registry.drivers.Remove(id);
  }
  watch->Shutdown();
  void* const hold = watch->libraryHold_;
  delete watch;
  drivers::ReleaseThisLibrary(hold);
}

std::uint32_t Watch::Unopened(KitDriverHandle id, KitStatus* reason) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);  // keeps the watch from being stopped meanwhile
  const Watch* watch = registry.drivers.Find(id);
  if (watch == nullptr) {
    return 0;
  }
  std::lock_guard unopenedLock(watch->unopenedMutex_);
  if (reason != nullptr && !watch->unopened_.empty()) {
    *reason = watch->unopened_.front().second;
  }
  return static_cast<std::uint32_t>(watch->unopened_.size());
}

void Watch::NoteUnopened(libusb_device* usb, KitStatus reason) {
  std::lock_guard lock(unopenedMutex_);
  const auto found = std::find_if(unopened_.begin(), unopened_.end(),
                                  [usb](const auto& entry) { return entry.first == usb; });
  if (reason == KIT_SUCCESS) {
    if (found != unopened_.end()) {
      unopened_.erase(found);
    }
  } else if (found != unopened_.end()) {
    found->second = reason;
  } else {
    unopened_.emplace_back(usb, reason);
  }
}

Watch::Watch(libusb_context* context, const KitMatchEntry* matchTable, std::uint32_t matchCount,
             const KitEventTable& events)
    : context_(context),
      matches_(matchTable, matchTable + (matchTable != nullptr ? matchCount : 0)),
      events_(events) {}

Watch::~Watch() {
  // The thread has ended (or never ran): what is left is this thread's alone.
  DeregisterHotplug();
  for (const Notice& notice : notices_) {
    libusb_unref_device(notice.device);
  }
  for (const auto& [usb, watched] : watched_) {
    libusb_unref_device(usb);
  }
  for (const std::unique_ptr<Device>& device : devices_) {
    CloseDevice(*device);
  }
  devices_.clear();
  libusb_exit(context_);
}

bool Watch::RegisterHotplug() {
  for (const KitMatchEntry& entry : matches_) {
    libusb_hotplug_callback_handle handle = 0;
    const int registered = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, entry.vendorId, entry.productId, LIBUSB_HOTPLUG_MATCH_ANY,
        &Watch::OnHotplug, this, &handle);
    if (registered != LIBUSB_SUCCESS) {
      // Polling finds the devices that the first registrations offered again;
      // the watch takes each device once.
      DeregisterHotplug();
      return false;
    }
    hotplug_.push_back(handle);
  }
  return true;
}

void Watch::DeregisterHotplug() {
  for (libusb_hotplug_callback_handle handle : hotplug_) {
    libusb_hotplug_deregister_callback(context_, handle);
  }
  hotplug_.clear();
}

void Watch::Shutdown() {
  DeregisterHotplug();
  Registry& registry = TheRegistry();
  {
    std::unique_lock lock(registry.mutex);
    stopping_ = true;
    for (const std::unique_ptr<Device>& device : devices_) {
      Withdraw(*device);
    }
    // The watch thread still handles events, so that the cancelled transfers
    // can end and their callers leave.
    registry.usersLeft.wait(lock, [this] {
      return std::all_of(devices_.begin(), devices_.end(),
                         [](const std::unique_ptr<Device>& device) { return device->users == 0; });
    });
  }
  stopRequested_.store(true);
  libusb_interrupt_event_handler(context_);
  thread_.join();
  // A watch stopped before its retries ran out (a program that looks for its
  // device for a moment only) still names a device the user may not open.
  for (auto& [usb, watched] : watched_) {
    if (watched.lastOpenError == LIBUSB_ERROR_ACCESS && !watched.permissionReported) {
      ReportNoPermission(usb);
      watched.permissionReported = true;
    }
  }
}

// libusb forbids most calls in here: the notice only goes to the watch thread.
int LIBUSB_CALL Watch::OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                 void* self) {
  static_cast<Watch*>(self)->Post(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;
}

void Watch::Post(libusb_device* device, bool arrived) {
  std::lock_guard lock(noticesMutex_);
  notices_.push_back({libusb_ref_device(device), arrived});
}

void Watch::Run() {
  threadId_.store(std::this_thread::get_id());
  Clock::time_point nextPoll = Clock::now();
  bool firstRound = true;
  while (!stopRequested_.load()) {
    if (polling_ && Clock::now() >= nextPoll) {
      Poll();
      nextPoll = Clock::now() + kPollInterval;
    }
    // The first round offers what was present at init: the first poll, or
    // the notices that registering with LIBUSB_HOTPLUG_ENUMERATE queued. A
    // device whose open is retried later is not waited for.
    TakeNotices();
    if (firstRound) {
      firstRound = false;
      EndFirstRound();
    }
    RetryOffers();
    CloseUnused();
    timeval wait{0, kEventWaitMicroseconds};
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

void Watch::EndFirstRound() {
  std::lock_guard lock(firstRoundMutex_);
  firstRoundOver_ = true;
  firstRoundEnded_.notify_all();
}

void Watch::AwaitFirstRound() {
  std::unique_lock lock(firstRoundMutex_);
  firstRoundEnded_.wait_for(lock, kFirstRoundBound, [this] { return firstRoundOver_; });
}

void Watch::TakeNotices() {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(noticesMutex_);
    notices.swap(notices_);
  }
  for (const Notice& notice : notices) {
    if (notice.arrived) {
      Arrive(notice.device);
    } else {
      Depart(notice.device);
    }
  }
}

void Watch::Poll() {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) {
    return;
  }
  std::set<libusb_device*> present;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* usb = list[i];
    if (!Matches(usb)) {
      continue;
    }
    present.insert(usb);
    if (!watched_.contains(usb)) {
      Arrive(libusb_ref_device(usb));
    }
  }
  std::vector<libusb_device*> departed;
  for (const auto& [usb, watched] : watched_) {
    if (!present.contains(usb)) {
      departed.push_back(usb);
    }
  }
  for (libusb_device* usb : departed) {
    Depart(libusb_ref_device(usb));
  }
  libusb_free_device_list(list, 1);
}

bool Watch::Matches(libusb_device* device) const {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != 0) {
    return false;
  }
  return std::any_of(matches_.begin(), matches_.end(), [&](const KitMatchEntry& entry) {
    return entry.vendorId == descriptor.idVendor && entry.productId == descriptor.idProduct;
  });
}

// Takes over the reference that `device` holds.
void Watch::Arrive(libusb_device* device) {
  if (watched_.contains(device) || !Matches(device)) {
    libusb_unref_device(device);
    return;
  }
  Offer(device, watched_[device]);
}

// Takes over the reference that `device` holds.
void Watch::Depart(libusb_device* device) {
  const auto found = watched_.find(device);
  NoteUnopened(device, KIT_SUCCESS);
  libusb_unref_device(device);
  if (found == watched_.end()) {
    return;
  }
  const std::vector<Device*> taken = std::move(found->second.taken);
  const std::shared_ptr<OpenDevice> open = found->second.open.lock();
  libusb_unref_device(found->first);
  watched_.erase(found);
  if (open != nullptr) {
    open->unplugged = true;  // nothing is released on a device that is gone
  }
  std::vector<KitDeviceHandle> gone;
  {
    std::lock_guard lock(TheRegistry().mutex);
    for (Device* interface : taken) {
      if (!interface->stale) {
        gone.push_back(interface->id);
      }
      Withdraw(*interface);
    }
  }
  // The handles are already stale, so that calls racing with the callbacks
  // fail at once instead of waiting on a device that is gone.
  if (events_.detach != nullptr) {
    for (const KitDeviceHandle id : gone) {
      events_.detach(id, events_.userData);
    }
  }
}

void Watch::Offer(libusb_device* usb, Watched& watched) {
  // A device with nothing to offer (not configured, or a configuration that
  // is not whole) is never opened.
  const std::vector<OfferedInterface> interfaces = DescribeInterfaces(usb);
  if (interfaces.empty()) {
    watched.settled = true;
    return;
  }
  libusb_device_handle* handle = nullptr;
  if (const int opened = libusb_open(usb, &handle); opened != 0) {
    if (opened != LIBUSB_ERROR_NO_DEVICE) {
      NoteUnopened(usb, UnopenedReason(opened));
    }
    ++watched.openAttempts;
    watched.lastOpenError = opened;
    watched.settled = opened == LIBUSB_ERROR_NO_DEVICE || watched.openAttempts >= kOpenAttempts;
    watched.retryAt = Clock::now() + kOpenRetryDelay;
    if (watched.settled && opened == LIBUSB_ERROR_ACCESS) {
      ReportNoPermission(usb);
      watched.permissionReported = true;
    }
    return;
  }
  watched.lastOpenError = 0;
  watched.settled = true;
  NoteUnopened(usb, KIT_SUCCESS);
  // One open handle serves all interfaces; each offer gets a kit handle of its
  // own on it. A refused one is withdrawn before the next interface is offered
  // and released on the watch's next round, once no call uses it.
  const auto open = std::make_shared<OpenDevice>(libusb_ref_device(usb), handle);
  watched.open = open;
  for (const OfferedInterface& offered : interfaces) {
    if (!OfferInterface(open, offered, watched)) {
      break;
    }
  }
}

// False when no more can be offered: the watch is stopping, or no id is left.
bool Watch::OfferInterface(const std::shared_ptr<OpenDevice>& open, const OfferedInterface& offered,
                           Watched& watched) {
  auto device = std::make_unique<Device>(*this, open, offered.info, offered.endpoints);
  Device* added = device.get();
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (!stopping_) {
      added->id = registry.devices.Add(added);
    }
    if (added->id != 0) {
      devices_.push_back(std::move(device));
    }
  }
  if (device != nullptr) {
    return false;  // never handed out: nothing was claimed through it
  }
  const bool taken = events_.attach(added->id, &added->info, events_.userData) != 0;
  std::lock_guard lock(registry.mutex);
  if (!taken) {
    // Closed once no call uses it, which releases whatever the callback
    // claimed through it.
    Withdraw(*added);
  } else if (!added->stale) {
    watched.taken.push_back(added);
  }
  return true;
}

void Watch::RetryOffers() {
  const Clock::time_point now = Clock::now();
  for (auto& [usb, watched] : watched_) {
    if (!watched.settled && watched.retryAt <= now) {
      Offer(usb, watched);
    }
  }
}

void Watch::CloseUnused() {
  std::vector<std::unique_ptr<Device>> unused;
  {
    std::lock_guard lock(TheRegistry().mutex);
    const auto keep = std::stable_partition(
        devices_.begin(), devices_.end(),
        [](const std::unique_ptr<Device>& device) { return !device->stale || device->users > 0; });
    std::move(keep, devices_.end(), std::back_inserter(unused));
    devices_.erase(keep, devices_.end());
  }
  for (const std::unique_ptr<Device>& device : unused) {
    if (const auto found = watched_.find(device->open->usbDevice); found != watched_.end()) {
      std::erase(found->second.taken, device.get());
    }
    CloseDevice(*device);
  }
}

}  // namespace kitusb
