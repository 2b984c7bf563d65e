// The libusb kit library, loaded through the program's binding, against
// probes emulated by umockdev.
#include <gtest/gtest.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit_libusb/emulated_bus.h"
#include "usb/driver_library.h"

namespace {

using kitusb_test::ControlRequest;
using kitusb_test::EmulatedBus;
using kitusb_test::EmulatedDevice;
using namespace std::chrono_literals;

constexpr std::uint16_t kMakerVendor = 0x1357;
constexpr std::uint16_t kMakerProduct = 0x0504;
constexpr unsigned kOut = 0x01;
constexpr unsigned kIn = 0x83;
// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = 10s;
// Waited out on purpose; short, since libusb busy-polls an emulated device.
constexpr std::uint32_t kShortTimeoutMs = 30;

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(usb::LoadDriverLibrary(KIT_LIBUSB_PATH)); }
  void TearDown() override { usb::UnloadDriverLibrary(); }
};
const auto* const gLibrary = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Records a driver's callbacks. `take` is what attach answers; `duringAttach`
// runs inside the attach callback.
class Recorder {
 public:
  struct Attached {
    KitDeviceHandle device;
    KitDeviceInfo info;
    std::thread::id thread;
  };

  std::atomic<std::int32_t> take{1};
  std::function<void(KitDeviceHandle device)> duringAttach;

  KitEventTable Events() { return KitEventTable{&OnAttach, &OnDetach, nullptr, this}; }

  std::vector<Attached> Attaches() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<KitDeviceHandle> Detaches() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  bool WaitAttaches(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventually, [&] { return attached_.size() >= count; });
  }
  bool WaitDetaches(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventually, [&] { return detached_.size() >= count; });
  }

 private:
  static std::int32_t OnAttach(KitDeviceHandle device, const KitDeviceInfo* info, void* self) {
    auto& recorder = *static_cast<Recorder*>(self);
    if (recorder.duringAttach) {
      recorder.duringAttach(device);
    }
    std::lock_guard lock(recorder.mutex_);
    recorder.attached_.push_back({device, *info, std::this_thread::get_id()});
    recorder.changed_.notify_all();
    return recorder.take.load();
  }
  static void OnDetach(KitDeviceHandle device, void* self) {
    auto& recorder = *static_cast<Recorder*>(self);
    std::lock_guard lock(recorder.mutex_);
    recorder.detached_.push_back(device);
    recorder.changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Attached> attached_;
  std::vector<KitDeviceHandle> detached_;
};

struct TransferResult {
  KitStatus status = 0;
  std::uint32_t transferred = 0;
  std::vector<std::uint8_t> data;
};

TransferResult Read(KitDeviceHandle device, std::uint32_t length, std::uint32_t timeoutMs) {
  TransferResult result;
  result.data.resize(length);
  result.status = usb::WDU_Transfer(device, kIn, KIT_DIRECTION_READ, 0, result.data.data(), length,
                                    &result.transferred, nullptr, timeoutMs);
  result.data.resize(result.transferred);
  return result;
}

TransferResult Write(KitDeviceHandle device, std::vector<std::uint8_t> data) {
  TransferResult result;
  result.status = usb::WDU_Transfer(device, kOut, KIT_DIRECTION_WRITE, 0, data.data(),
                                    static_cast<std::uint32_t>(data.size()), &result.transferred,
                                    nullptr, 1000);
  return result;
}

// A read with no time limit, on a thread of its own.
std::future<TransferResult> StartRead(KitDeviceHandle device) {
  return std::async(std::launch::async, [device] { return Read(device, 64, 0); });
}

class KitLibusbTest : public ::testing::Test {
 protected:
  void TearDown() override { Uninit(); }

  void Init() {
    const KitMatchEntry table[] = {{kMakerVendor, kMakerProduct, {}}};
    const KitEventTable events = recorder_.Events();
    ASSERT_EQ(usb::WDU_Init(&driver_, table, 1, &events, KIT_INIT_OPTIONS_DEFAULT), KIT_SUCCESS);
    ASSERT_NE(driver_, 0u);
  }
  void Uninit() {
    if (driver_ != 0) {
      usb::WDU_Uninit(driver_);
      driver_ = 0;
    }
  }
  // Plugs a probe in and returns the handle of the device that was taken.
  KitDeviceHandle PlugProbe(EmulatedDevice** plugged = nullptr) {
    const std::size_t before = recorder_.Attaches().size();
    EmulatedDevice& device = bus_.Plug(kMakerVendor, kMakerProduct);
    if (plugged != nullptr) {
      *plugged = &device;
    }
    if (!recorder_.WaitAttaches(before + 1)) {
      ADD_FAILURE() << "the probe was not offered";
      return 0;
    }
    return recorder_.Attaches().back().device;
  }

  EmulatedBus bus_;  // first, so that it outlives the driver
  Recorder recorder_;
  KitDriverHandle driver_ = 0;
};

// ---- Watching: also run with LANTERNWAY_USB_WATCH=poll. ----

using KitLibusbWatch = KitLibusbTest;

TEST_F(KitLibusbWatch, OffersMatchingDevicesPresentAndPluggedLaterOnItsOwnThread) {
  bus_.Plug(0x15A2, 0x0042);  // not in the table
  bus_.Plug(kMakerVendor, kMakerProduct);
  Init();
  ASSERT_TRUE(recorder_.WaitAttaches(1));
  bus_.Plug(kMakerVendor, kMakerProduct);
  ASSERT_TRUE(recorder_.WaitAttaches(2));

  const auto attaches = recorder_.Attaches();
  ASSERT_EQ(attaches.size(), 2u);
  for (const Recorder::Attached& attached : attaches) {
    EXPECT_NE(attached.device, 0u);
    EXPECT_NE(attached.thread, std::this_thread::get_id());
    EXPECT_EQ(attached.info.vendorId, kMakerVendor);
    EXPECT_EQ(attached.info.productId, kMakerProduct);
    EXPECT_EQ(attached.info.interfaceNumber, 1u);
    EXPECT_EQ(attached.info.alternateSetting, 0u);
    EXPECT_EQ(attached.info.interfaceCount, 1u);
  }
  EXPECT_NE(attaches[0].device, attaches[1].device);
}

TEST_F(KitLibusbWatch, DeclinedDeviceIsClosedAndOfferedAgainOnlyOnceReplugged) {
  recorder_.take = 0;
  EmulatedDevice& declined = bus_.Plug(kMakerVendor, kMakerProduct);
  Init();
  ASSERT_TRUE(recorder_.WaitAttaches(1));
  EXPECT_TRUE(declined.WaitClosed());
  EXPECT_EQ(usb::WDU_SetInterface(recorder_.Attaches()[0].device, 1, 0), KIT_DEVICE_GONE);

  // Several rounds of watching pass without a second offer.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recorder_.Attaches().size(), 1u);

  bus_.Unplug(declined);
  bus_.Plug(kMakerVendor, kMakerProduct);
  EXPECT_TRUE(recorder_.WaitAttaches(2));
  EXPECT_TRUE(recorder_.Detaches().empty()) << "only taken devices are reported gone";
}

TEST_F(KitLibusbWatch, UnplugDetachesAndMakesTheHandleStale) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  auto pendingRead = StartRead(device);
  ASSERT_TRUE(probe->WaitForPending(kIn));

  bus_.Unplug(*probe);
  ASSERT_TRUE(recorder_.WaitDetaches(1));
  EXPECT_EQ(recorder_.Detaches(), std::vector<KitDeviceHandle>{device});
  ASSERT_EQ(pendingRead.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(pendingRead.get().status, KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_ResetPipe(device, kIn), KIT_DEVICE_GONE);
  EXPECT_EQ(Write(device, {1, 2, 3}).status, KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_HaltTransfer(device, kIn), KIT_DEVICE_GONE);
  EXPECT_TRUE(probe->WaitClosed());
}

TEST_F(KitLibusbWatch, UninitEndsPendingTransfersReleasesAndClosesEverything) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  auto pendingRead = StartRead(device);
  ASSERT_TRUE(probe->WaitForPending(kIn));

  Uninit();
  ASSERT_EQ(pendingRead.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(pendingRead.get().status, KIT_DEVICE_GONE);
  EXPECT_TRUE(probe->WaitClosed());
  EXPECT_EQ(probe->ControlRequests().back(), (ControlRequest{ControlRequest::kRelease, 1}));
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_DEVICE_GONE);
  EXPECT_EQ(Read(device, 64, kShortTimeoutMs).status, KIT_DEVICE_GONE);
  EXPECT_TRUE(recorder_.Detaches().empty()) << "closing the driver is no unplug";
}

// ---- Device calls. ----

using KitLibusbDevice = KitLibusbTest;

TEST_F(KitLibusbDevice, CaptureCheckSequenceReachesTheDevice) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);

  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  EXPECT_EQ(usb::WDU_ResetPipe(device, kOut), KIT_SUCCESS);
  EXPECT_EQ(usb::WDU_ResetPipe(device, kIn), KIT_SUCCESS);
  EXPECT_EQ(probe->ControlRequests(), (std::vector<ControlRequest>{
                                          {ControlRequest::kClaim, 1},
                                          {ControlRequest::kSetInterface, 1, 0},
                                          {ControlRequest::kClearHalt, kOut},
                                          {ControlRequest::kClearHalt, kIn},
                                      }));
}

TEST_F(KitLibusbDevice, WritesAndReadsBulkData) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);

  std::vector<std::uint8_t> sent(100);  // more than one packet
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<std::uint8_t>(i * 7);
  }
  const TransferResult written = Write(device, sent);
  EXPECT_EQ(written.status, KIT_SUCCESS);
  EXPECT_EQ(written.transferred, sent.size());
  EXPECT_EQ(probe->Written(kOut), sent);

  probe->QueueIn({'h', 'e', 'l', 'l', 'o'});
  const TransferResult read = Read(device, 64, 1000);
  EXPECT_EQ(read.status, KIT_SUCCESS);
  EXPECT_EQ(read.data, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(KitLibusbDevice, ReadWithoutDataTimesOutAndThePipeStaysUsable) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);

  const TransferResult timedOut = Read(device, 64, kShortTimeoutMs);
  EXPECT_EQ(timedOut.status, KIT_TIMEOUT);
  EXPECT_EQ(timedOut.transferred, 0u);

  probe->QueueIn({42});
  const TransferResult read = Read(device, 64, 1000);
  EXPECT_EQ(read.status, KIT_SUCCESS);
  EXPECT_EQ(read.data, std::vector<std::uint8_t>{42});
}

TEST_F(KitLibusbDevice, HaltEndsThePendingReadFromAnotherThread) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  auto pendingRead = StartRead(device);
  ASSERT_TRUE(probe->WaitForPending(kIn));

  EXPECT_EQ(usb::WDU_HaltTransfer(device, kIn), KIT_SUCCESS);
  ASSERT_EQ(pendingRead.wait_for(kEventually), std::future_status::ready);
  const TransferResult halted = pendingRead.get();
  EXPECT_EQ(halted.status, KIT_CANCELLED);
  EXPECT_EQ(halted.transferred, 0u);

  // The halt was spent on that read: the next one is not cancelled.
  probe->QueueIn({7});
  EXPECT_EQ(Read(device, 64, 1000).status, KIT_SUCCESS);
}

TEST_F(KitLibusbDevice, HaltWithNothingPendingCancelsTheNextTransferOnThatPipeOnly) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);

  EXPECT_EQ(usb::WDU_HaltTransfer(device, kIn), KIT_SUCCESS);
  EXPECT_EQ(Write(device, {1}).status, KIT_SUCCESS) << "another pipe";
  probe->QueueIn({7});
  EXPECT_EQ(Read(device, 64, 0).status, KIT_CANCELLED);
  EXPECT_EQ(probe->Submitted(kIn), 0) << "it ends before it starts";
  EXPECT_EQ(Read(device, 64, 1000).status, KIT_SUCCESS);
}

TEST_F(KitLibusbDevice, DeviceFailuresAnswerWithTheirKitStatus) {
  struct Case {
    const char* what;
    std::function<void(EmulatedDevice&)> provoke;
    std::function<KitStatus(KitDeviceHandle)> call;
    KitStatus expected;
  };
  const auto read = [](KitDeviceHandle device) { return Read(device, 64, 1000).status; };
  const auto write = [](KitDeviceHandle device) { return Write(device, {1, 2}).status; };
  const Case cases[] = {
      {"stalled read", [](EmulatedDevice& d) { d.FailNextTransfer(kIn, -EPIPE); }, read, KIT_STALL},
      {"read overflow", [](EmulatedDevice& d) { d.QueueIn(std::vector<std::uint8_t>(100)); }, read,
       KIT_OVERFLOW},
      {"write protocol error", [](EmulatedDevice& d) { d.FailNextTransfer(kOut, -EPROTO); }, write,
       KIT_FAILED},
      {"interface claimed elsewhere",
       [](EmulatedDevice& d) { d.FailNextRequest(USBDEVFS_DISCONNECT_CLAIM, EBUSY); },
       [](KitDeviceHandle device) { return usb::WDU_SetInterface(device, 1, 0); }, KIT_BUSY},
      {"device gone under a reset",
       [](EmulatedDevice& d) { d.FailNextRequest(USBDEVFS_CLEAR_HALT, ENODEV); },
       [](KitDeviceHandle device) { return usb::WDU_ResetPipe(device, kIn); }, KIT_DEVICE_GONE},
  };
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  for (const Case& c : cases) {
    c.provoke(*probe);
    EXPECT_EQ(c.call(device), c.expected) << c.what;
  }
}

TEST_F(KitLibusbDevice, CallsFromTheAttachCallbackComplete) {
  std::promise<std::vector<KitStatus>> results;
  recorder_.duringAttach = [&](KitDeviceHandle device) {
    std::uint8_t hello[] = {'h', 'i'};
    std::uint32_t transferred = 0;
    results.set_value({usb::WDU_SetInterface(device, 1, 0), usb::WDU_ResetPipe(device, kOut),
                       usb::WDU_Transfer(device, kOut, KIT_DIRECTION_WRITE, 0, hello, 2,
                                         &transferred, nullptr, 1000)});
  };
  Init();
  EmulatedDevice* probe = nullptr;
  PlugProbe(&probe);
  auto statuses = results.get_future();
  ASSERT_EQ(statuses.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(statuses.get(), (std::vector<KitStatus>{KIT_SUCCESS, KIT_SUCCESS, KIT_SUCCESS}));
  EXPECT_EQ(probe->Written(kOut), (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST_F(KitLibusbDevice, RejectsBadArgumentsAndUnknownHandles) {
  Init();
  const KitDeviceHandle device = PlugProbe();
  std::uint8_t buffer[4] = {};
  std::uint32_t transferred = 99;
  EXPECT_EQ(usb::WDU_Transfer(device, kIn, 2, 0, buffer, 4, &transferred, nullptr, 10),
            KIT_INVALID_PARAMETER);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(
      usb::WDU_Transfer(device, kIn, KIT_DIRECTION_READ, 0, nullptr, 4, &transferred, nullptr, 10),
      KIT_INVALID_PARAMETER);
  EXPECT_EQ(
      usb::WDU_Transfer(device, 0, KIT_DIRECTION_READ, 0, buffer, 4, &transferred, nullptr, 10),
      KIT_NOT_SUPPORTED);
  for (const KitDeviceHandle unknown : {0u, device ^ 0x10000u, device + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(usb::WDU_SetInterface(unknown, 1, 0), KIT_DEVICE_GONE) << unknown;
    EXPECT_EQ(usb::WDU_HaltTransfer(unknown, kIn), KIT_DEVICE_GONE) << unknown;
  }
  usb::WDU_Uninit(driver_ ^ 0x10000u);  // a stale driver handle: nothing happens
  EXPECT_EQ(usb::WDU_ResetPipe(device, kIn), KIT_SUCCESS);
}

// ---- Entry points without a device. ----

TEST(KitLibusbEntryPoints, EveryStatusHasItsOwnText) {
  const KitStatus statuses[] = {KIT_SUCCESS,   KIT_INVALID_PARAMETER,      KIT_NOT_SUPPORTED,
                                KIT_FAILED,    KIT_INSUFFICIENT_RESOURCES, KIT_BUSY,
                                KIT_STALL,     KIT_ACCESS_DENIED,          KIT_OVERFLOW,
                                KIT_CANCELLED, KIT_NOT_INITIALIZED,        KIT_DEVICE_GONE,
                                KIT_TIMEOUT};
  std::set<std::string> texts;
  for (const KitStatus status : statuses) {
    const char* text = usb::Stat2Str(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_NE(std::string(text), "") << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(statuses));
  for (const KitStatus unknown : {0x20000010u, 0x12345678u}) {
    ASSERT_NE(usb::Stat2Str(unknown), nullptr);
    EXPECT_EQ(texts.count(usb::Stat2Str(unknown)), 0u) << unknown;
  }
}

TEST(KitLibusbEntryPoints, ThreadStartRunsTheFunctionAndThreadWaitJoinsIt) {
  struct Context {
    std::thread::id ranOn;
    int runs = 0;
  } context;
  KitThreadHandle thread = nullptr;
  ASSERT_EQ(usb::ThreadStart(
                &thread,
                [](void* raw) {
                  auto& c = *static_cast<Context*>(raw);
                  c.ranOn = std::this_thread::get_id();
                  ++c.runs;
                },
                &context),
            KIT_SUCCESS);
  ASSERT_NE(thread, nullptr);
  usb::ThreadWait(thread);  // joined: the writes are visible without a lock
  EXPECT_EQ(context.runs, 1);
  EXPECT_NE(context.ranOn, std::this_thread::get_id());

  thread = &context;
  EXPECT_EQ(usb::ThreadStart(&thread, nullptr, nullptr), KIT_INVALID_PARAMETER);
  EXPECT_EQ(thread, nullptr);
}

TEST(KitLibusbEntryPoints, EntryPointsTheProgramNeverCallsAnswerNotSupported) {
  usb::DriverLibrary& kit = usb::TheDriverLibrary();
  KitEventHandle event = nullptr;
  KitOsEvent osEvent = nullptr;
  KitDeviceInfo info{};
  std::uint8_t buffer[8] = {};
  std::uint32_t transferred = 0;
  const KitStatus answers[] = {
      kit.EventRegister.load()(&event, 1, nullptr, nullptr),
      kit.EventUnregister.load()(event),
      kit.EventAlloc.load()(&event),
      kit.EventDup.load()(event, &event),
      kit.WDU_GetDeviceInfo.load()(1, &info),
      kit.WDU_ResetDevice.load()(1, 0),
      kit.WDU_Wakeup.load()(1, 0),
      kit.WDU_TransferDefaultPipe.load()(1, 1, 0, buffer, 8, &transferred, buffer, 10),
      kit.WDU_TransferBulk.load()(1, kIn, 1, 0, buffer, 8, &transferred, 10),
      kit.WDU_TransferIsoch.load()(1, kIn, 1, 0, buffer, 8, &transferred, 10),
      kit.WDU_TransferInterrupt.load()(1, kIn, 1, 0, buffer, 8, &transferred, 10),
      kit.OsEventCreate.load()(&osEvent),
      kit.OsEventWait.load()(osEvent, 1),
      kit.OsEventSignal.load()(osEvent),
  };
  for (const KitStatus answer : answers) {
    EXPECT_EQ(answer, KIT_NOT_SUPPORTED);
  }
  kit.EventFree.load()(event);
  kit.ThreadStop.load()(nullptr);
  kit.OsEventClose.load()(osEvent);
  kit.FreeDllPtr.load()(buffer);
}

}  // namespace
