#include "drivers/kit-libusb/watch.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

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

KitDeviceInfo Describe(libusb_device* usb) {
  KitDeviceInfo info{};
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(usb, &descriptor) == 0) {
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;
  }
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(usb, &config) == 0) {
    info.interfaceCount = config->bNumInterfaces;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
      info.interfaceNumber = first.bInterfaceNumber;
      info.alternateSetting = first.bAlternateSetting;
    }
    libusb_free_config_descriptor(config);
  }
  return info;
}

}  // namespace

KitStatus Watch::Start(const KitMatchEntry* matchTable, std::uint32_t matchCount,
                       const KitEventTable& events, KitDriverHandle* id) {
  libusb_context* context = nullptr;
  if (const int initialized = libusb_init(&context); initialized != 0) {
    return ToKitStatus(initialized);
  }
  std::unique_ptr<libusb_context, ContextExit> owned(context);
  auto watch = std::make_unique<Watch>(context, matchTable, matchCount, events);
  owned.release();  // the watch's from here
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
  watch.release();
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
  delete watch;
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
  while (!stopRequested_.load()) {
    if (polling_ && Clock::now() >= nextPoll) {
      Poll();
      nextPoll = Clock::now() + kPollInterval;
    }
    TakeNotices();
    RetryOffers();
    CloseUnused();
    timeval wait{0, kEventWaitMicroseconds};
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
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
  libusb_unref_device(device);
  if (found == watched_.end()) {
    return;
  }
  Device* taken = found->second.device;
  libusb_unref_device(found->first);
  watched_.erase(found);
  if (taken == nullptr) {
    return;
  }
  bool wasLive = false;
  {
    std::lock_guard lock(TheRegistry().mutex);
    taken->unplugged = true;
    wasLive = !taken->stale;
    Withdraw(*taken);
  }
  // The handle is already stale, so that calls racing with the callback fail
  // at once instead of waiting on a device that is gone.
  if (wasLive && events_.detach != nullptr) {
    events_.detach(taken->id, events_.userData);
  }
}

void Watch::Offer(libusb_device* usb, Watched& watched) {
  libusb_device_handle* handle = nullptr;
  if (const int opened = libusb_open(usb, &handle); opened != 0) {
    ++watched.openAttempts;
    watched.settled = opened == LIBUSB_ERROR_NO_DEVICE || watched.openAttempts >= kOpenAttempts;
    watched.retryAt = Clock::now() + kOpenRetryDelay;
    return;
  }
  watched.settled = true;
  auto device = std::make_unique<Device>(*this, libusb_ref_device(usb), handle, Describe(usb));
  Device* offered = device.get();
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (!stopping_) {
      offered->id = registry.devices.Add(offered);
    }
    if (offered->id != 0) {
      devices_.push_back(std::move(device));
    }
  }
  if (device != nullptr) {  // shutting down, or no id left
    CloseDevice(*device);
    return;
  }
  const bool taken = events_.attach(offered->id, &offered->info, events_.userData) != 0;
  std::lock_guard lock(registry.mutex);
  if (!taken) {
    Withdraw(*offered);  // closed once no call uses it
  } else if (!offered->stale) {
    watched.device = offered;
  }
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
    if (const auto found = watched_.find(device->usbDevice);
        found != watched_.end() && found->second.device == device.get()) {
      found->second.device = nullptr;
    }
    CloseDevice(*device);
  }
}

}  // namespace kitusb
