// A driver handle's watch: its libusb context and the thread that runs libusb's
// event handling, finds matching devices (hotplug notices, or polling where
// there are none), offers each of their interfaces to the program and reports
// the removal of those it took.
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/kit-libusb/devices.h"
#include "usb/kit_api.h"

namespace kitusb {

// What the attach callback is offered for one interface of a device.
struct OfferedInterface {
  KitDeviceInfo info;
  std::vector<unsigned char> endpoints;  // over all its alternate settings
};

class Watch {
 public:
  // WDU_Init and WDU_Uninit. Start returns once the watch thread has offered
  // the matching devices present now, each opened at its first attempt (or
  // once a bound passed, so that a callback that hangs cannot hang it too).
  static KitStatus Start(const KitMatchEntry* matchTable, std::uint32_t matchCount,
                         const KitEventTable& events, KitDriverHandle* id);
  static void Stop(KitDriverHandle id);
  // KitUnopenedDevices, from any thread.
  static std::uint32_t Unopened(KitDriverHandle id, KitStatus* reason);

  Watch(libusb_context* context, const KitMatchEntry* matchTable, std::uint32_t matchCount,
        const KitEventTable& events);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  libusb_context* context() const { return context_; }
  // Records why a device could not be opened, or its interface not claimed;
  // KIT_SUCCESS: it was, or it went. Any thread.
  void NoteUnopened(libusb_device* usb, KitStatus reason);
  // Whether the caller is this watch's thread (a callback of the program's).
  bool OnWatchThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Notice {
    libusb_device* device;  // holds one reference
    bool arrived;
  };
  // A matching device that is present. Once settled, it is not offered again
  // until it has gone and come back.
  struct Watched {
    std::weak_ptr<OpenDevice> open;  // while any of its interfaces is open
    std::vector<Device*> taken;      // its taken interfaces, while they are open
    int openAttempts = 0;
    int lastOpenError = 0;            // libusb_open's, while it fails
    bool permissionReported = false;  // the line on standard error was written
    bool settled = false;
    Clock::time_point retryAt{};
  };

  static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                                   libusb_hotplug_event event, void* self);

  bool RegisterHotplug();
  void DeregisterHotplug();
  void Shutdown();
  void Run();
  void EndFirstRound();
  void AwaitFirstRound();
  void Post(libusb_device* device, bool arrived);
  void TakeNotices();
  void Poll();
  bool Matches(libusb_device* device) const;
  void Arrive(libusb_device* device);
  void Depart(libusb_device* device);
  void Offer(libusb_device* usb, Watched& watched);
  bool OfferInterface(const std::shared_ptr<OpenDevice>& open, const OfferedInterface& offered,
                      Watched& watched);
  void RetryOffers();
  void CloseUnused();

  libusb_context* const context_;
  const std::vector<KitMatchEntry> matches_;
  const KitEventTable events_;
  bool polling_ = false;
  std::vector<libusb_hotplug_callback_handle> hotplug_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> stopRequested_{false};
  void* libraryHold_ = nullptr;  // the library's reference on itself while the thread runs

  // Set by the watch thread once it has offered the devices present at init.
  std::mutex firstRoundMutex_;
  std::condition_variable firstRoundEnded_;
  bool firstRoundOver_ = false;

  // Hotplug notices, handed from libusb's callback to the watch thread.
  std::mutex noticesMutex_;
  std::vector<Notice> notices_;

  // The watch thread's own.
  std::map<libusb_device*, Watched> watched_;  // each key holds one reference

  // The devices whose last open failed, in the order they first failed, and
  // why; the pointers are only compared. Written by the watch thread, read by
  // any.
  mutable std::mutex unopenedMutex_;
  std::vector<std::pair<libusb_device*, KitStatus>> unopened_;

  // Guarded by the registry's mutex.
  bool stopping_ = false;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace kitusb
