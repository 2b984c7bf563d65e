// The libusb kit library, loaded through the program's binding, against
// probes emulated by umockdev.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libusb.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/probe-model/probe_designs.h"
#include "tests/kit_libusb/emulated_bus.h"
#include "usb/driver_library.h"

// The spawned watch gets this process's environment through posix_spawn's last argument.
extern char** environ;

namespace {

using kitusb_test::ControlRequest;
using kitusb_test::DebugIn;
using kitusb_test::DebugOut;
using kitusb_test::EmulatedBus;
using kitusb_test::EmulatedDevice;
using kitusb_test::kDebugInterface;
using kitusb_test::PlugOptions;
using probemodel::ProbeDesign;
using namespace std::chrono_literals;

// The design that most cases plug in and that Init's default table matches.
const ProbeDesign& Maker() {
  return *probemodel::ProbeDesignNamed("maker");
}
// Maps an offer's product id back to its design; the attach callbacks below use it.
const ProbeDesign& DesignOf(std::uint16_t productId) {
  for (const ProbeDesign& design : probemodel::ProbeDesigns()) {
    if (design.productId == productId) {
      return design;
    }
  }
  throw std::logic_error("no design has that product id");
}

// The maker's pipes, which most cases use.
constexpr unsigned kOut = 0x01;
// Bit 0x80 marks this as the IN pipe.
constexpr unsigned kIn = 0x83;
// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = 10s;
// Waited out on purpose; short, since libusb busy-polls an emulated device.
constexpr std::uint32_t kShortTimeoutMs = 30;

// Polls the condition every 10 ms until it holds or 10 s have passed. The condition is tried
// before any sleep, so a condition that already holds returns at once.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LibraryEnvironment : public ::testing::Environment {
 public:
  // Loads the kit library once, before the first test of the program, and unloads it after the
  // last; every usb:: entry point that the tests call goes through it.
  void SetUp() override { ASSERT_TRUE(usb::LoadDriverLibrary(KIT_LIBUSB_PATH)); }
  void TearDown() override { usb::UnloadDriverLibrary(); }
};
// The pointer is kept only so that the environment is registered during static initialisation.
const auto* const gLibrary = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Records a driver's callbacks. `decide` answers the attach callback, on the
// kit's thread; left empty, the serial-capture interface of a design is taken
// and every other one refused, as the program does. Set it before WDU_Init.
class Recorder {
 public:
  // One offer: the handle, a copy of the info, and the thread on which the callback ran, which the
  // tests compare with their own thread.
  struct Attached {
    KitDeviceHandle device;
    KitDeviceInfo info;
    std::thread::id thread;
  };

  std::function<bool(KitDeviceHandle device, const KitDeviceInfo& info)> decide;

  // The callbacks get this recorder as their context pointer, so the recorder must outlive the
  // driver that uses the table.
  KitEventTable Events() { return KitEventTable{&OnAttach, &OnDetach, nullptr, this}; }

  // Returns a copy taken under the lock, a snapshot that the kit's thread can keep appending to
  // afterwards.
  std::vector<Attached> Attaches() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<KitDeviceHandle> Detaches() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  // Waits for a total of at least `count` offers, not `count` new ones, so callers add the number
  // they saw before.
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
    // The decision is made before the lock is taken, so a `decide` that calls into the kit or
    // blocks does not hold mutex_. Because the offer is recorded only after that, an offer whose
    // callback is still blocked does not yet appear in Attaches.
    const bool take =
        recorder.decide ? recorder.decide(device, *info) : info->interfaceNumber != kDebugInterface;
    std::lock_guard lock(recorder.mutex_);
    recorder.attached_.push_back({device, *info, std::this_thread::get_id()});
    recorder.changed_.notify_all();
    // 1 takes the interface and 0 refuses it.
    return take ? 1 : 0;
  }
  // Records the handles that the kit reports gone, for WaitDetaches and Detaches.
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

// The buffer is sized to the request and then shrunk to what arrived, so `data` holds exactly the
// transferred bytes; a timeout of 0 means no time limit.
TransferResult Read(KitDeviceHandle device, std::uint32_t length, std::uint32_t timeoutMs,
                    unsigned pipe = kIn) {
  TransferResult result;
  result.data.resize(length);
  result.status = usb::WDU_Transfer(device, pipe, KIT_DIRECTION_READ, 0, result.data.data(), length,
                                    &result.transferred, nullptr, timeoutMs);
  result.data.resize(result.transferred);
  return result;
}

// Every write gets a fixed limit of 1000 ms.
TransferResult Write(KitDeviceHandle device, std::vector<std::uint8_t> data, unsigned pipe = kOut) {
  TransferResult result;
  result.status = usb::WDU_Transfer(device, pipe, KIT_DIRECTION_WRITE, 0, data.data(),
                                    static_cast<std::uint32_t>(data.size()), &result.transferred,
                                    nullptr, 1000);
  return result;
}

// A read with no time limit, on a thread of its own.
std::future<TransferResult> StartRead(KitDeviceHandle device) {
  // An async future waits for its task when it is destroyed, so a test that starts a read must end
  // it before the future leaves scope.
  return std::async(std::launch::async, [device] { return Read(device, 64, 0); });
}

// One match entry for each design, by vendor and product id, with the third field left empty.
std::vector<KitMatchEntry> AllDesigns() {
  std::vector<KitMatchEntry> table;
  for (const ProbeDesign& design : probemodel::ProbeDesigns()) {
    table.push_back({design.vendorId, design.productId, {}});
  }
  return table;
}

class KitLibusbTest : public ::testing::Test {
 protected:
  // A test that fails midway still closes its driver here.
  void TearDown() override { Uninit(); }

  // ASSERT inside this void helper returns only from Init, not from the test that called it.
  void Init(std::vector<KitMatchEntry> table = {{Maker().vendorId, Maker().productId, {}}}) {
    const KitEventTable events = recorder_.Events();
    ASSERT_EQ(usb::WDU_Init(&driver_, table.data(), static_cast<std::uint32_t>(table.size()),
                            &events, KIT_INIT_OPTIONS_DEFAULT),
              KIT_SUCCESS);
    ASSERT_NE(driver_, 0u);
  }
  void Uninit() {
    // A zeroed handle marks the driver as closed, so a second call, such as TearDown's after a
    // test's own Uninit, does nothing.
    if (driver_ != 0) {
      // The header asks that a libusb context be closed only while the bus's announcements are
      // held.
      const auto quiet = bus_.HoldAnnouncements();
      usb::WDU_Uninit(driver_);
      driver_ = 0;
    }
  }
  // Plugs a probe in, waits until both its interfaces were offered and returns
  // the handle offered for the serial-capture interface.
  KitDeviceHandle PlugProbe(EmulatedDevice** plugged = nullptr, const ProbeDesign& design = Maker(),
                            const PlugOptions& options = {}) {
    // The number of offers so far; both of this probe's interfaces are then awaited as before + 2,
    // and the serial-capture offer is taken to be the second of them, after interface 0.
    const std::size_t before = recorder_.Attaches().size();
    EmulatedDevice& device = bus_.Plug(design, options);
    if (plugged != nullptr) {
      *plugged = &device;
    }
    if (!recorder_.WaitAttaches(before + 2)) {
      ADD_FAILURE() << "the probe's interfaces were not offered";
      // Handle 0 is one that the kit answers with KIT_DEVICE_GONE, as
      // RejectsBadArgumentsUnknownHandlesAndOtherInterfaces shows.
      return 0;
    }
    return recorder_.Attaches()[before + 1].device;
  }

  EmulatedBus bus_;  // first, so that it outlives the driver
  Recorder recorder_;
  KitDriverHandle driver_ = 0;
};

// What the watch writes to standard error once its WDU_Init has returned.
constexpr const char* kWatching = "watch_as_user: watching";

// The kit watching in a process of its own, started as the unprivileged user
// "nobody" on this test's bus; what it writes is read as it comes.
class WatchAsNobody {
 public:
  WatchAsNobody() {
    int in[2];
    int out[2];
    int err[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three that are dup2'd onto its
    // standard streams.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // setpriv runs the watch as uid and gid 65534 with no extra groups.
    const char* argv[] = {SETPRIV_PATH,     "--reuid=65534",    "--regid=65534",
                          "--clear-groups", WATCH_AS_USER_PATH, nullptr};
    const int spawned = posix_spawn(&child_, SETPRIV_PATH, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, so that reading reaches end-of-file once the child exits,
    // and the child sees end-of-file on its input once input_ is closed.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    if (spawned != 0) {
      child_ = -1;
      throw std::runtime_error("could not start the watch");
    }
  }
  ~WatchAsNobody() { Stop(); }
  WatchAsNobody(const WatchAsNobody&) = delete;
  WatchAsNobody& operator=(const WatchAsNobody&) = delete;

  // The lines of standard error that the kit library wrote.
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    std::istringstream lines(errorText_);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("lanternway:")) {
        reports.push_back(line);
      }
    }
    return reports;
  }
  const std::string& Offers() const { return outputText_; }
  const std::string& ErrorText() const { return errorText_; }

  // Keeps reading until `count` reports are in, or until the 10 s pass or both outputs end.
  bool WaitForReports(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (Reports().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) {
        return false;
      }
    }
    return true;
  }
  // What KitUnopenedDevices tells in the watch: "<count> <reason in hex>".
  std::string Unopened() {
    constexpr std::string_view kAnswer = "watch_as_user: unopened ";
    const std::size_t asked = answers_++;
    if (write(input_, "?", 1) != 1) {
      return "not asked";
    }
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    for (;;) {
      std::size_t at = 0;
      for (std::size_t i = 0; i <= asked; ++i) {
        // After the first match the search starts one past it, so each round finds the next
        // occurrence.
        at = errorText_.find(kAnswer, i == 0 ? 0 : at + 1);
        if (at == std::string::npos) break;
      }
      // An answer whose newline has not arrived yet is read further rather than returned cut
      // short.
      const std::size_t end = at == std::string::npos ? at : errorText_.find('\n', at);
      if (end != std::string::npos) {
        return errorText_.substr(at + kAnswer.size(), end - at - kAnswer.size());
      }
      if (!ReadSome(deadline)) {
        return "no answer";
      }
    }
  }
  // Reads whatever comes for that long.
  void ReadFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
    }
  }
  // Closes its input, which ends it, and reads what is left. Its exit status.
  int Stop() {
    if (child_ < 0) {
      return exitStatus_;
    }
    // Closing the child's input is what ends the watch; its outputs are then read until both end
    // or the deadline passes.
    close(input_);
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (ReadSome(deadline)) {
    }
    int status = 0;
    // waitpid blocks with no time limit once reading has stopped.
    waitpid(child_, &status, 0);
    child_ = -1;
    for (int* fd : {&output_, &errors_}) {
      if (*fd >= 0) {
        close(*fd);
      }
    }
    // A child ended by a signal gets 128 plus the signal number, as a shell reports it.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
  }

 private:
  // False once both outputs ended, or nothing came before the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    // Poll's timeout is the time left before the deadline, in milliseconds; at zero or below,
    // nothing more is read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((output_ < 0 && errors_ < 0) || left.count() <= 0) {
      return false;
    }
    // A descriptor that is already -1 is skipped by poll.
    pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    // True means that something was ready, even if it was only end-of-file, so callers loop until
    // false.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    Drain(fds[0], output_, outputText_);
    Drain(fds[1], errors_, errorText_);
    return true;
  }
  // One read of up to 512 bytes per poll. A read that returns 0, meaning end-of-file, or an error
  // closes the descriptor and sets it to -1, which ends further polling of it.
  static void Drain(const pollfd& polled, int& fd, std::string& text) {
    if (polled.fd < 0 || polled.revents == 0) {
      return;
    }
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      return;
    }
    close(fd);  // ended (poll skips negative descriptors)
    fd = -1;
  }

  // child_ is -1 when no child is running; the descriptors are -1 once closed; answers_ counts the
  // Unopened questions asked; exitStatus_ keeps Stop's result.
  pid_t child_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::size_t answers_ = 0;
  int exitStatus_ = -1;
  std::string outputText_;
  std::string errorText_;
};

// ---- Watching: also run with LANTERNWAY_USB_WATCH=poll. ----

using KitLibusbWatch = KitLibusbTest;

TEST_F(KitLibusbWatch, OffersEachInterfaceOfEveryDesignInOrderUnderHandlesOfTheirOwn) {
  // The maker with product id 0x0505. The table is built from the designs, and the count checked
  // below allows exactly two offers per design, so this device must get none.
  ProbeDesign unwatched = Maker();
  unwatched.productId = 0x0505;
  bus_.Plug(unwatched);
  const auto designs = probemodel::ProbeDesigns();
  bus_.Plug(designs[0]);  // present at init; the others come later
  Init(AllDesigns());
  // Each later design is plugged in only after the previous design's two offers have arrived, so
  // offers 2i and 2i+1 belong to designs[i], in that order.
  for (std::size_t i = 1; i <= designs.size(); ++i) {
    ASSERT_TRUE(recorder_.WaitAttaches(2 * i));
    if (i < designs.size()) {
      bus_.Plug(designs[i]);
    }
  }

  const auto attaches = recorder_.Attaches();
  ASSERT_EQ(attaches.size(), 2 * designs.size());
  std::set<KitDeviceHandle> handles;
  for (std::size_t i = 0; i < attaches.size(); ++i) {
    const Recorder::Attached& attached = attaches[i];
    const ProbeDesign& design = designs[i / 2];
    SCOPED_TRACE(std::string(design.name) + " offer " + std::to_string(i % 2));
    handles.insert(attached.device);
    // The callbacks run on the kit's thread, never on the test's own.
    EXPECT_NE(attached.thread, std::this_thread::get_id());
    EXPECT_EQ(attached.info.vendorId, design.vendorId);
    EXPECT_EQ(attached.info.productId, design.productId);
    EXPECT_EQ(attached.info.interfaceNumber, i % 2 == 0 ? kDebugInterface : design.interfaceNumber);
    EXPECT_EQ(attached.info.alternateSetting, 0u);
    EXPECT_EQ(attached.info.interfaceCount, 2u);
  }
  // Every offer has a handle of its own, and none of them is 0.
  EXPECT_EQ(handles.size(), attaches.size());
  EXPECT_EQ(handles.count(0), 0u);
}

// The program looks for its probe for a set time after WDU_Init: the probes
// plugged in before it must have been offered, and answered, by the time it
// returns, also when the callback works on the device meanwhile.
TEST_F(KitLibusbWatch, DevicesPresentAtInitHaveBeenOfferedWhenInitReturns) {
  std::mutex mutex;
  std::vector<KitStatus> statuses;
  // Inside the callback the serial-capture interface is selected, its OUT pipe reset and two bytes
  // written, so that work is going on while Init waits.
  recorder_.decide = [&](KitDeviceHandle device, const KitDeviceInfo& info) {
    const ProbeDesign& design = DesignOf(info.productId);
    if (info.interfaceNumber != design.interfaceNumber) {
      return false;
    }
    std::uint8_t hello[] = {'h', 'i'};
    std::uint32_t transferred = 0;
    const std::vector<KitStatus> calls = {
        usb::WDU_SetInterface(device, design.interfaceNumber, 0),
        usb::WDU_ResetPipe(device, design.outPipe),
        usb::WDU_Transfer(device, design.outPipe, KIT_DIRECTION_WRITE, 0, hello, 2, &transferred,
                          nullptr, 1000)};
    std::lock_guard lock(mutex);
    statuses.insert(statuses.end(), calls.begin(), calls.end());
    return true;
  };
  const auto designs = probemodel::ProbeDesigns();
  std::vector<EmulatedDevice*> probes;
  for (const ProbeDesign& design : designs) {
    probes.push_back(&bus_.Plug(design));
  }
  Init(AllDesigns());

  // No waiting from here on.
  const auto attaches = recorder_.Attaches();
  ASSERT_EQ(attaches.size(), 2 * designs.size());
  for (const Recorder::Attached& attached : attaches) {
    if (attached.info.interfaceNumber == kDebugInterface) {
      // A refused handle is already stale at this point.
      EXPECT_EQ(usb::WDU_SetInterface(attached.device, kDebugInterface, 0), KIT_DEVICE_GONE)
          << "the refusal was taken in before WDU_Init returned";
    }
  }
  {
    std::lock_guard lock(mutex);
    // Three calls per design, every one of them successful.
    EXPECT_EQ(statuses, std::vector<KitStatus>(3 * designs.size(), KIT_SUCCESS));
  }
  for (std::size_t i = 0; i < designs.size(); ++i) {
    EXPECT_EQ(probes[i]->Written(designs[i].outPipe), (std::vector<std::uint8_t>{'h', 'i'}))
        << designs[i].name;
  }
}

// WDU_Init waits for the callbacks only so long: one that does not return
// keeps the caller waiting for a while, not for ever.
TEST_F(KitLibusbWatch, InitReturnsAlthoughAnAttachCallbackDoesNot) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // The callback blocks until released. OnAttach records an offer only after `decide` returns, so
  // while this callback is blocked Attaches stays empty.
  recorder_.decide = [&](KitDeviceHandle, const KitDeviceInfo&) {
    entered.store(true);
    released.wait();
    return false;
  };
  bus_.Plug(Maker());
  Init();
  // Taken before the release, so that offers recorded afterwards do not change what is checked.
  const bool heldAtReturn = recorder_.Attaches().empty();
  release.set_value();
  EXPECT_TRUE(heldAtReturn);
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));
  // Two offers: the one that was held, then the probe's other interface.
  EXPECT_TRUE(recorder_.WaitAttaches(2));
}

TEST_F(KitLibusbWatch, OfferNamesTheAlternateSettingAnInterfaceWasLeftAt) {
  // The debug interface was left at setting 1 and the serial-capture interface at 0; each offer
  // names its own setting.
  bus_.Plug(Maker(), {.alternateSettings = {{kDebugInterface, 1}}});
  Init();
  ASSERT_TRUE(recorder_.WaitAttaches(2));
  const auto attaches = recorder_.Attaches();
  EXPECT_EQ(attaches[0].info.interfaceNumber, kDebugInterface);
  EXPECT_EQ(attaches[0].info.alternateSetting, 1u);
  EXPECT_EQ(attaches[1].info.alternateSetting, 0u);
}

TEST_F(KitLibusbWatch, RefusedDeviceIsClosedAndOfferedAgainOnlyOnceReplugged) {
  // Both interfaces are refused; the node must then be closed and both handles stale.
  recorder_.decide = [](KitDeviceHandle, const KitDeviceInfo&) { return false; };
  EmulatedDevice& refused = bus_.Plug(Maker());
  Init();
  ASSERT_TRUE(recorder_.WaitAttaches(2));
  EXPECT_TRUE(refused.WaitClosed());
  for (const Recorder::Attached& attached : recorder_.Attaches()) {
    EXPECT_EQ(usb::WDU_SetInterface(attached.device, attached.info.interfaceNumber, 0),
              KIT_DEVICE_GONE);
  }

  // Several rounds of watching pass without a second offer.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recorder_.Attaches().size(), 2u);

  bus_.Unplug(refused);
  // Only a new arrival is offered again: the count becomes 4.
  bus_.Plug(Maker());
  EXPECT_TRUE(recorder_.WaitAttaches(4));
  EXPECT_TRUE(recorder_.Detaches().empty()) << "only taken interfaces are reported gone";
}

TEST_F(KitLibusbWatch, UnplugDetachesTheTakenInterfaceOnceAndMakesItsHandleStale) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  // The interface is claimed, and a read with no time limit is pending, before the unplug.
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  auto pendingRead = StartRead(device);
  ASSERT_TRUE(probe->WaitForPending(kIn));

  bus_.Unplug(*probe);
  ASSERT_TRUE(recorder_.WaitDetaches(1));
  ASSERT_EQ(pendingRead.wait_for(kEventually), std::future_status::ready);
  // The pending read ends with KIT_DEVICE_GONE rather than hanging.
  EXPECT_EQ(pendingRead.get().status, KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_ResetPipe(device, kIn), KIT_DEVICE_GONE);
  EXPECT_EQ(Write(device, {1, 2, 3}).status, KIT_DEVICE_GONE);
  EXPECT_EQ(usb::WDU_HaltTransfer(device, kIn), KIT_DEVICE_GONE);
  EXPECT_TRUE(probe->WaitClosed());
  // Only the taken serial-capture handle is reported, once.
  EXPECT_EQ(recorder_.Detaches(), std::vector<KitDeviceHandle>{device})
      << "the refused interface is not reported";
}

TEST_F(KitLibusbWatch, UnplugDetachesEachTakenInterfaceOnce) {
  // Both interfaces are taken, so both must be reported gone.
  recorder_.decide = [](KitDeviceHandle, const KitDeviceInfo&) { return true; };
  Init();
  EmulatedDevice* probe = nullptr;
  PlugProbe(&probe);
  bus_.Unplug(*probe);
  ASSERT_TRUE(recorder_.WaitDetaches(2));
  EXPECT_TRUE(probe->WaitClosed());

  std::vector<KitDeviceHandle> detached = recorder_.Detaches();
  std::vector<KitDeviceHandle> taken;
  for (const Recorder::Attached& attached : recorder_.Attaches()) {
    taken.push_back(attached.device);
  }
  // The order of the reports is not fixed, so both lists are compared sorted.
  std::sort(detached.begin(), detached.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(detached, taken);
}

TEST_F(KitLibusbWatch, UninitEndsPendingTransfersReleasesAndClosesEverything) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  auto pendingRead = StartRead(device);
  ASSERT_TRUE(probe->WaitForPending(kIn));

  // The driver is closed while a read with no time limit is pending.
  Uninit();
  ASSERT_EQ(pendingRead.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(pendingRead.get().status, KIT_DEVICE_GONE);
  EXPECT_TRUE(probe->WaitClosed());
  // The last request is the release of interface 1; had a kernel driver been set aside, a
  // ConnectDriver would follow it.
  EXPECT_EQ(probe->ControlRequests().back(), (ControlRequest{ControlRequest::kRelease, 1}))
      << "no kernel driver is asked to bind where none was set aside";
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_DEVICE_GONE);
  EXPECT_EQ(Read(device, 64, kShortTimeoutMs).status, KIT_DEVICE_GONE);
  EXPECT_TRUE(recorder_.Detaches().empty()) << "closing the driver is no unplug";
}

// A device with a probe's ids whose configuration lies about its own length
// (libusb may then describe an interface with endpoints and no endpoint
// array): nothing of it is offered, and a well-formed probe beside it is.
TEST_F(KitLibusbWatch, DeviceWithATruncatedConfigurationIsIgnoredAndTheProbeBesideItFound) {
  using usbemu::ConfigurationFault;
  // Each shape is a different way in which the configuration descriptor's stated length and its
  // content disagree.
  const struct {
    const char* name;
    ConfigurationFault fault;
  } kShapes[] = {
      {"ends after an interface that names endpoints", ConfigurationFault::kEndsAfterInterface},
      {"ends inside an endpoint descriptor", ConfigurationFault::kEndsInsideEndpoint},
      {"endpoint descriptor runs past the end", ConfigurationFault::kEndpointRunsPastTheEnd},
      {"ends inside the configuration descriptor", ConfigurationFault::kEndsInsideHeader},
  };
  const ProbeDesign& hostileDesign = *probemodel::ProbeDesignNamed("kestra");
  // Counts the offers for a product id from index `from` on, so that each round ignores the offers
  // of earlier rounds.
  const auto offersOf = [this](const ProbeDesign& design, std::size_t from) {
    const auto attaches = recorder_.Attaches();
    return std::count_if(attaches.begin() + static_cast<std::ptrdiff_t>(from), attaches.end(),
                         [&](const Recorder::Attached& attached) {
                           return attached.info.productId == design.productId;
                         });
  };
  // Each shape gets a fresh driver and fresh devices; everything is unplugged and closed at the
  // end of the round.
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t before = recorder_.Attaches().size();
    // Present at init, so that the watch looks at it before the probe.
    EmulatedDevice& hostile = bus_.Plug(hostileDesign, {.configurationFault = shape.fault});
    Init(AllDesigns());
    EmulatedDevice& probe = bus_.Plug(Maker());
    // Both of the maker's interfaces are offered despite the malformed device beside it.
    EXPECT_TRUE(Eventually([&] { return offersOf(Maker(), before) == 2; }));
    EXPECT_EQ(offersOf(hostileDesign, before), 0);
    EXPECT_TRUE(hostile.WaitClosed());
    bus_.Unplug(probe);
    bus_.Unplug(hostile);
    Uninit();
  }
}

// The kit runs as a user without root's rights, whom the device node denies
// writing, as a host without the udev rule does.
TEST_F(KitLibusbWatch, DeviceTheUserMayNotOpenIsNamedOnStandardErrorOnceForEachArrival) {
  // Dropping to another user requires starting as root.
  if (geteuid() != 0) {
    GTEST_SKIP() << "the test takes root's rights away from the kit's process";
  }
  // The expected report for a device: bus 001, the device's address padded to three digits, and
  // the maker's ids.
  const auto expected = [](const EmulatedDevice& device) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "lanternway: no permission to open USB device 001/%03d (1357:0504); install the "
                  "udev rule 60-lanternway.rules (see the README, \"Troubleshooting\")",
                  device.Address());
    return std::string(line);
  };
  // Without this the unprivileged watch could not use the emulated bus at all; the node itself
  // stays closed to it.
  bus_.AdmitOtherUsers();
  EmulatedDevice& first = bus_.Plug(Maker());
  // The watch starts after the plug, so the device is present when its WDU_Init runs.
  WatchAsNobody watch;
  ASSERT_TRUE(watch.WaitForReports(1)) << watch.ErrorText();
  // WDU_Init waited for the first attempt to open it, not for the retries
  // that end in the report.
  EXPECT_LT(watch.ErrorText().find(kWatching), watch.ErrorText().find("lanternway:"))
      << watch.ErrorText();
  // Rounds of watching and opening pass without the line again.
  watch.ReadFor(1500ms);
  EXPECT_EQ(watch.Reports(), std::vector<std::string>{expected(first)});
  // The program asks the kit why it found no probe, to tell the user.
  EXPECT_EQ(watch.Unopened(), "1 20000007") << "one device, KIT_ACCESS_DENIED";

  bus_.Unplug(first);
  // Each try asks again; once the device is gone, the count and the reason go back to zero.
  EXPECT_TRUE(Eventually([&] { return watch.Unopened() == "0 00000000"; })) << "gone";
  EmulatedDevice& second = bus_.Plug(Maker());
  // A new arrival of the same kind is reported once more.
  EXPECT_TRUE(watch.WaitForReports(2)) << watch.ErrorText();
  EXPECT_EQ(watch.Stop(), 0) << watch.ErrorText();
  EXPECT_EQ(watch.Reports(), (std::vector<std::string>{expected(first), expected(second)}));
  // The watch prints on standard output only the offers it gets.
  EXPECT_EQ(watch.Offers(), "") << "a device that cannot be opened is never offered";
}

// ---- Device calls. ----

using KitLibusbDevice = KitLibusbTest;

// What the program does with each offer: it refuses any interface but the
// serial-capture one before any other call; on that one it selects the
// setting, resets both pipes, selects it again and takes it.
TEST_F(KitLibusbDevice, ProgramTakesTheSerialCaptureInterfaceOfEachDesignAndMovesDataThere) {
  // Collects the statuses of the calls that the callback makes, under a lock, since the callback
  // runs on the kit's thread.
  std::mutex mutex;
  std::vector<KitStatus> statuses;
  recorder_.decide = [&](KitDeviceHandle device, const KitDeviceInfo& info) {
    const ProbeDesign& design = DesignOf(info.productId);
    if (info.interfaceNumber != design.interfaceNumber) {
      return false;
    }
    const std::vector<KitStatus> calls = {
        usb::WDU_SetInterface(device, 1, 0), usb::WDU_ResetPipe(device, design.outPipe),
        usb::WDU_ResetPipe(device, design.inPipe), usb::WDU_SetInterface(device, 1, 0)};
    std::lock_guard lock(mutex);
    statuses.insert(statuses.end(), calls.begin(), calls.end());
    return true;
  };
  Init(AllDesigns());
  for (const ProbeDesign& design : probemodel::ProbeDesigns()) {
    SCOPED_TRACE(design.name);
    EmulatedDevice* probe = nullptr;
    const std::size_t before = recorder_.Attaches().size();
    const KitDeviceHandle device = PlugProbe(&probe, design);
    // The offer just before the serial-capture one is that of the refused debug interface.
    const KitDeviceHandle refused = recorder_.Attaches()[before].device;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(statuses, std::vector<KitStatus>(4, KIT_SUCCESS));
      // Cleared so that each design's four calls are checked alone.
      statuses.clear();
    }
    // The first selection claims interface 1 before setting it; the pipe resets become clear-halt
    // requests; nothing at all is sent for interface 0.
    EXPECT_EQ(probe->ControlRequests(), (std::vector<ControlRequest>{
                                            {ControlRequest::kClaim, 1},
                                            {ControlRequest::kSetInterface, 1, 0},
                                            {ControlRequest::kClearHalt, design.outPipe},
                                            {ControlRequest::kClearHalt, design.inPipe},
                                            {ControlRequest::kSetInterface, 1, 0},
                                        }))
        << "interface 0 is never claimed";
    EXPECT_EQ(usb::WDU_SetInterface(refused, kDebugInterface, 0), KIT_DEVICE_GONE);

    // packetSize + 5 bytes, so the write needs a second, short packet.
    const std::vector<std::uint8_t> sent(design.packetSize + 5u, 0x5A);  // more than one packet
    const TransferResult written = Write(device, sent, design.outPipe);
    EXPECT_EQ(written.status, KIT_SUCCESS);
    EXPECT_EQ(written.transferred, sent.size());
    EXPECT_EQ(probe->Written(design.outPipe), sent);
    probe->QueueIn({'o', 'k'});
    const TransferResult read = Read(device, design.packetSize, 1000, design.inPipe);
    EXPECT_EQ(read.status, KIT_SUCCESS);
    EXPECT_EQ(read.data, (std::vector<std::uint8_t>{'o', 'k'}));
    // The data went over the serial-capture pipes only, never the debug endpoints.
    EXPECT_EQ(probe->Submitted(DebugOut(design)) + probe->Submitted(DebugIn(design)), 0);
  }
}

// A kernel driver bound to the interface is unbound for the claim and bound
// again when the kit lets go, also when the claim fails.
TEST_F(KitLibusbDevice, KernelDriverIsSetAsideWhileTheInterfaceIsClaimed) {
  // The probe comes with kernel drivers on both interfaces; only interface 1 is ever claimed.
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device =
      PlugProbe(&probe, Maker(), {.kernelDrivers = {{0, "debug_drv"}, {1, "serial_drv"}}});

  // The first claim fails with EBUSY: the driver that was set aside for it must be bound again.
  probe->FailNextRequest(USBDEVFS_CLAIMINTERFACE, EBUSY);
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_BUSY);
  EXPECT_EQ(probe->KernelDriver(1), "serial_drv");
  // Held elsewhere, as the program can tell the user.
  KitStatus reason = KIT_SUCCESS;
  // One device that could not be opened, for the reason KIT_BUSY.
  EXPECT_EQ(usb::KitUnopenedDevices(driver_, &reason), 1u);
  EXPECT_EQ(reason, KIT_BUSY);

  // A second selection succeeds, and the failure is no longer counted.
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  EXPECT_EQ(usb::KitUnopenedDevices(driver_, &reason), 0u);
  EXPECT_EQ(probe->KernelDriver(1), "");
  EXPECT_EQ(Write(device, {1}).status, KIT_SUCCESS);

  Uninit();
  EXPECT_TRUE(probe->WaitClosed());
  EXPECT_EQ(probe->KernelDriver(1), "serial_drv");
  EXPECT_EQ(probe->KernelDriver(0), "debug_drv") << "the refused interface is left alone";
  // The requests come in three groups: the failed claim (disconnect, claim fails, connect), the
  // successful one (disconnect, claim, set), and Uninit (release, connect).
  EXPECT_EQ(probe->ControlRequests(), (std::vector<ControlRequest>{
                                          {ControlRequest::kDisconnectDriver, 1},
                                          {ControlRequest::kConnectDriver, 1},
                                          {ControlRequest::kDisconnectDriver, 1},
                                          {ControlRequest::kClaim, 1},
                                          {ControlRequest::kSetInterface, 1, 0},
                                          {ControlRequest::kRelease, 1},
                                          {ControlRequest::kConnectDriver, 1},
                                      }));
}

// An attach callback may use an interface and still refuse it: its handle is
// withdrawn, the interface released and its driver bound again, while the
// device's other interface goes on.
TEST_F(KitLibusbDevice, InterfaceUsedAndRefusedInTheOfferIsReleasedAndItsDriverBoundAgain) {
  std::promise<KitStatus> looked;
  recorder_.decide = [&](KitDeviceHandle device, const KitDeviceInfo& info) {
    // The debug interface is selected inside the callback and then refused.
    if (info.interfaceNumber == kDebugInterface) {
      looked.set_value(usb::WDU_SetInterface(device, kDebugInterface, 0));
      return false;
    }
    return true;
  };
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe, Maker(), {.kernelDrivers = {{0, "debug_drv"}}});
  EXPECT_EQ(looked.get_future().get(), KIT_SUCCESS);

  // The rebinding can come after the callback returns, so it is waited for.
  EXPECT_TRUE(Eventually([&] { return probe->KernelDriver(0) == "debug_drv"; }));
  const std::vector<ControlRequest> requests = probe->ControlRequests();
  ASSERT_GE(requests.size(), 2u);
  // The last two requests release interface 0 and then bind its driver again.
  EXPECT_EQ(std::vector(requests.end() - 2, requests.end()),
            (std::vector<ControlRequest>{{ControlRequest::kRelease, 0},
                                         {ControlRequest::kConnectDriver, 0}}));
  EXPECT_EQ(usb::WDU_SetInterface(recorder_.Attaches()[0].device, kDebugInterface, 0),
            KIT_DEVICE_GONE);
  // The serial-capture interface keeps working after the other one's release.
  EXPECT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);
  EXPECT_EQ(Write(device, {1, 2}).status, KIT_SUCCESS);
}

TEST_F(KitLibusbDevice, WritesAndReadsBulkData) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  ASSERT_EQ(usb::WDU_SetInterface(device, 1, 0), KIT_SUCCESS);

  std::vector<std::uint8_t> sent(100);  // more than one packet
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Each byte is i * 7 modulo 256: byte 40 holds 280 - 256 = 24.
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

  // No data is queued, so the 30 ms limit runs out and nothing is transferred.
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
  // The read has been submitted before the halt comes from this thread.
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

// A halt with nothing pending is kept for the next transfer on that pipe, even though data is
// queued by then, and that transfer ends before it is submitted.
TEST_F(KitLibusbDevice, HaltWithNothingPendingCancelsTheNextTransferOnThatPipeOnly) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);

  EXPECT_EQ(usb::WDU_HaltTransfer(device, kIn), KIT_SUCCESS);
  // A write on the OUT pipe is not affected by a halt on the IN pipe.
  EXPECT_EQ(Write(device, {1}).status, KIT_SUCCESS) << "another pipe";
  probe->QueueIn({7});
  EXPECT_EQ(Read(device, 64, 0).status, KIT_CANCELLED);
  EXPECT_EQ(probe->Submitted(kIn), 0) << "it ends before it starts";
  // The halt is spent, so the queued packet is read now.
  EXPECT_EQ(Read(device, 64, 1000).status, KIT_SUCCESS);
}

TEST_F(KitLibusbDevice, DeviceFailuresAnswerWithTheirKitStatus) {
  struct Case {
    const char* what;
    std::function<void(EmulatedDevice&)> provoke;
    std::function<KitStatus(KitDeviceHandle)> call;
    KitStatus expected;
  };
  // The cases share one handle and run in order; each provokes its failure on the device just
  // before its call.
  const auto read = [](KitDeviceHandle device) { return Read(device, 64, 1000).status; };
  const auto write = [](KitDeviceHandle device) { return Write(device, {1, 2}).status; };
  // The first case comes before anything claims the interface.
  const Case cases[] = {
      {"interface claimed elsewhere",
       [](EmulatedDevice& d) { d.FailNextRequest(USBDEVFS_CLAIMINTERFACE, EBUSY); },
       [](KitDeviceHandle device) { return usb::WDU_SetInterface(device, 1, 0); }, KIT_BUSY},
      {"stalled read", [](EmulatedDevice& d) { d.FailNextTransfer(kIn, -EPIPE); }, read, KIT_STALL},
      {"read overflow", [](EmulatedDevice& d) { d.QueueIn(std::vector<std::uint8_t>(100)); }, read,
       KIT_OVERFLOW},
      {"write protocol error", [](EmulatedDevice& d) { d.FailNextTransfer(kOut, -EPROTO); }, write,
       KIT_FAILED},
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
  recorder_.decide = [&](KitDeviceHandle device, const KitDeviceInfo& info) {
    if (info.interfaceNumber == kDebugInterface) {
      return false;
    }
    std::uint8_t hello[] = {'h', 'i'};
    std::uint32_t transferred = 0;
    // Three calls from inside the callback: select the interface, reset the OUT pipe, write.
    results.set_value({usb::WDU_SetInterface(device, 1, 0), usb::WDU_ResetPipe(device, kOut),
                       usb::WDU_Transfer(device, kOut, KIT_DIRECTION_WRITE, 0, hello, 2,
                                         &transferred, nullptr, 1000)});
    return true;
  };
  Init();
  EmulatedDevice* probe = nullptr;
  PlugProbe(&probe);
  auto statuses = results.get_future();
  ASSERT_EQ(statuses.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(statuses.get(), (std::vector<KitStatus>{KIT_SUCCESS, KIT_SUCCESS, KIT_SUCCESS}));
  // The write from the callback reached the device.
  EXPECT_EQ(probe->Written(kOut), (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST_F(KitLibusbDevice, RejectsBadArgumentsUnknownHandlesAndOtherInterfaces) {
  Init();
  EmulatedDevice* probe = nullptr;
  const KitDeviceHandle device = PlugProbe(&probe);
  std::uint8_t buffer[4] = {};
  std::uint32_t transferred = 99;
  // Direction 2 is neither read nor write; `transferred`, which was 99, is still set to 0.
  EXPECT_EQ(usb::WDU_Transfer(device, kIn, 2, 0, buffer, 4, &transferred, nullptr, 10),
            KIT_INVALID_PARAMETER);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(
      usb::WDU_Transfer(device, kIn, KIT_DIRECTION_READ, 0, nullptr, 4, &transferred, nullptr, 10),
      KIT_INVALID_PARAMETER);
  // Pipe 0 is answered with KIT_NOT_SUPPORTED rather than KIT_INVALID_PARAMETER.
  EXPECT_EQ(
      usb::WDU_Transfer(device, 0, KIT_DIRECTION_READ, 0, buffer, 4, &transferred, nullptr, 10),
      KIT_NOT_SUPPORTED);
  // Handles that were never issued: 0, the real handle with bit 16 flipped, the next number up,
  // and all ones.
  for (const KitDeviceHandle unknown : {0u, device ^ 0x10000u, device + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(usb::WDU_SetInterface(unknown, 1, 0), KIT_DEVICE_GONE) << unknown;
    EXPECT_EQ(usb::WDU_HaltTransfer(unknown, kIn), KIT_DEVICE_GONE) << unknown;
  }
  // The driver handle with bit 16 flipped.
  usb::WDU_Uninit(driver_ ^ 0x10000u);  // a stale driver handle: nothing happens

  // The handle speaks for the serial-capture interface only; nothing of this
  // reaches the device.
  EXPECT_EQ(usb::WDU_SetInterface(device, kDebugInterface, 0), KIT_INVALID_PARAMETER);
  EXPECT_EQ(usb::WDU_ResetPipe(device, DebugIn(Maker())), KIT_INVALID_PARAMETER);
  EXPECT_EQ(Write(device, {1}, DebugOut(Maker())).status, KIT_INVALID_PARAMETER);
  EXPECT_EQ(Read(device, 64, 10, DebugIn(Maker())).status, KIT_INVALID_PARAMETER);
  EXPECT_EQ(Read(device, 64, 10, kOut).status, KIT_INVALID_PARAMETER) << "the OUT pipe read";
  // No request reached the device: this test never selected the interface, and the default
  // callback makes no calls.
  EXPECT_TRUE(probe->ControlRequests().empty());
  EXPECT_EQ(probe->Submitted(DebugOut(Maker())) + probe->Submitted(DebugIn(Maker())) +
                probe->Submitted(0x81),
            0);

  // The handle still works after all the refused calls.
  EXPECT_EQ(usb::WDU_ResetPipe(device, kIn), KIT_SUCCESS);
}

// ---- The emulated probes themselves, as libusb and usbdevfs see them. ----

// ---- Re-plug storms. ----

// The open device nodes in this process: under umockdev their links point
// into its test bed's /dev. The emulation holds each node open while its
// device is plugged in; the rest are the kit's.
int OpenDeviceNodes() {
  // Counts this process's descriptors whose link names a path under /dev/bus/usb/, including those
  // the emulation holds itself.
  int open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find("/dev/bus/usb/") != std::string::npos) {
      ++open;
    }
  }
  return open;
}

using KitLibusbStorm = KitLibusbTest;

// A probe pulled out during the attach callback, between its calls: libusb
// has the device as gone before the kit hears of it, so the interface it
// selects again is claimed on a device libusb counts gone. libusb 1.0.26
// unlocks the handle's lock once more than it locked it there, and closing the
// handle afterwards aborts on that lock.
TEST_F(KitLibusbStorm, InterfaceSelectedAgainAfterTheProbeWentLeavesAHandleThatCloses) {
  // A libusb context of the test's own, used to see when libusb has the device as gone.
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  std::promise<void> claimed;
  std::promise<void> gone;
  std::shared_future<void> goneSeen = gone.get_future().share();
  std::atomic<KitStatus> again{KIT_SUCCESS};
  // goneSeen is copied into the callback, which waits on it after its first selection.
  recorder_.decide = [&, goneSeen](KitDeviceHandle device, const KitDeviceInfo& info) {
    if (info.interfaceNumber != Maker().interfaceNumber) {
      return false;
    }
    const KitStatus first = usb::WDU_SetInterface(device, 1, 0);
    claimed.set_value();
    // The callback refuses if the first claim failed or if the release never comes.
    if (first != KIT_SUCCESS || goneSeen.wait_for(kEventually) != std::future_status::ready) {
      return false;
    }
    again.store(usb::WDU_SetInterface(device, 1, 0));
    return true;
  };
  Init();
  EmulatedDevice& probe = bus_.Plug(Maker());
  ASSERT_EQ(claimed.get_future().wait_for(kEventually), std::future_status::ready);
  // The unplug falls between the callback's two selections.
  bus_.Unplug(probe);
  // libusb marks a device gone in every context at once, with its list of
  // contexts locked; a context made afterwards comes after that.
  EXPECT_TRUE(Eventually([&] {
    // Lists the devices until the probe's address is no longer among them.
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool listed = false;
    for (ssize_t i = 0; i < count; ++i) {
      listed = listed || libusb_get_device_address(list[i]) == probe.Address();
    }
    libusb_free_device_list(list, 1);
    return !listed;
  }));
  libusb_context* after = nullptr;
  // A context made and closed now comes after the device was marked gone, so every context has
  // seen it gone before the callback goes on.
  ASSERT_EQ(libusb_init(&after), 0);
  libusb_exit(after);
  gone.set_value();

  EXPECT_TRUE(recorder_.WaitAttaches(2));
  Uninit();  // closes the handle
  // The second selection, made on a device that libusb counts as gone, answers KIT_DEVICE_GONE,
  // and closing its handle does not abort.
  EXPECT_EQ(again.load(), KIT_DEVICE_GONE);
  EXPECT_TRUE(probe.WaitClosed());
  libusb_exit(context);
}

// What the program does, at full speed, while the probe is pulled out and
// plugged in again and again: the attach callback selects the serial-capture
// interface and resets its pipes; one thread reads, another writes, and a
// write that finds the taken device gone closes the driver and opens it anew.
// No handle may be used while it closes, and every node opened is closed.
TEST_F(KitLibusbStorm, ReopensDuringReplugsLeaveNothingOpen) {
  // 80 cycles: the probe is plugged in for 10 + (i * 7) % 30 ms, between 10 and 39, then out for 2
  // + (i * 3) % 10 ms, between 2 and 11; for i = 5 that is 15 ms in and 7 ms out.
  constexpr int kBounces = 80;
  const int nodesBefore = OpenDeviceNodes();
  // The taken handle; 0 while none is taken. The reader and writer use whatever it holds.
  std::atomic<KitDeviceHandle> taken{0};
  recorder_.decide = [&](KitDeviceHandle device, const KitDeviceInfo& info) {
    if (info.interfaceNumber != Maker().interfaceNumber) {
      return false;
    }
    // Each call takes about as long as a real probe takes to answer, so that
    // unplugs land between them.
    const auto answered = [](KitStatus status) {
      std::this_thread::sleep_for(2ms);
      return status == KIT_SUCCESS;
    };
    const bool ready = answered(usb::WDU_SetInterface(device, 1, 0)) &&
                       answered(usb::WDU_ResetPipe(device, kOut)) &&
                       answered(usb::WDU_ResetPipe(device, kIn)) &&
                       answered(usb::WDU_SetInterface(device, 1, 0));
    if (ready) {
      // Only a handle whose four calls all succeeded is published.
      taken.store(device);
    }
    return ready;
  };
  Init();

  std::atomic<bool> done{false};
  std::vector<EmulatedDevice*> plugged;
  std::thread bouncer([&] {
    for (int i = 0; i < kBounces; ++i) {
      EmulatedDevice& probe = bus_.Plug(Maker());
      // Only the bouncer pushes to plugged until it is joined; the main thread adds to it only
      // afterwards.
      plugged.push_back(&probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 7) % 30));
      bus_.Unplug(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + (i * 3) % 10));
    }
    done.store(true);
  });
  std::thread reader([&] {
    while (!done.load()) {
      // A handle of 0 or a stale one gives KIT_DEVICE_GONE; the short sleep keeps that from
      // becoming a busy loop.
      if (Read(taken.load(), 64, kShortTimeoutMs).status == KIT_DEVICE_GONE) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  while (!done.load()) {
    const KitDeviceHandle device = taken.load();
    if (device == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (Write(device, {0x55, 0xAA}).status == KIT_DEVICE_GONE) {
      KitDeviceHandle gone = device;
      // Clears taken only if it still holds the handle that failed, so that a handle published in
      // the meantime is kept.
      taken.compare_exchange_strong(gone, 0);
      // The driver is closed and opened anew, as the program does when a write finds the device
      // gone.
      Uninit();
      Init();
    }
  }
  bouncer.join();
  reader.join();
  // After the storm the probe is taken and used again.
  EmulatedDevice& last = bus_.Plug(Maker());
  plugged.push_back(&last);
  // Until the new probe is taken, taken may hold 0 or a stale handle, so the write is retried.
  EXPECT_TRUE(Eventually([&] { return Write(taken.load(), {0x55, 0xAA}).status == KIT_SUCCESS; }));
  Uninit();
  // The emulation's own hold on the node ends only with the unplug, after which the count can
  // match the starting one.
  bus_.Unplug(last);  // the emulation lets go of its own hold on the node

  EXPECT_EQ(OpenDeviceNodes(), nodesBefore);
  for (const EmulatedDevice* probe : plugged) {
    // Every device plugged during the storm must end up closed.
    EXPECT_TRUE(probe->WaitClosed()) << "device " << probe->Address();
  }
}

TEST(EmulatedProbe, DescribesEachDesignAsARealProbeDoes) {
  // A bus and a libusb context of its own, without the kit.
  EmulatedBus bus;
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  for (const ProbeDesign& design : probemodel::ProbeDesigns()) {
    SCOPED_TRACE(design.name);
    EmulatedDevice& probe = bus.Plug(design);
    libusb_device_handle* handle = nullptr;
    // The device appears to libusb only after it has been announced, so opening it is retried.
    ASSERT_TRUE(Eventually([&] {
      handle = libusb_open_device_with_vid_pid(context, design.vendorId, design.productId);
      return handle != nullptr;
    }));
    libusb_device_descriptor device{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &device), 0);
    // Each string index must be set, and the string it names must read back as the design's text.
    const std::pair<std::uint8_t, const char*> strings[] = {
        {device.iManufacturer, design.manufacturer},
        {device.iProduct, design.product},
        {device.iSerialNumber, design.serialNumber}};
    for (const auto& [index, text] : strings) {
      unsigned char read[64] = {};
      ASSERT_NE(index, 0);
      ASSERT_GT(libusb_get_string_descriptor_ascii(handle, index, read, sizeof read), 0);
      EXPECT_STREQ(reinterpret_cast<const char*>(read), text);
    }

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle), &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 2);
    // Row 0 is the debug interface, with 64-byte packets; row 1 is the design's serial-capture
    // pipes and packet size.
    const unsigned expected[2][3] = {{DebugOut(design), DebugIn(design), 64},
                                     {design.outPipe, design.inPipe, design.packetSize}};
    for (int i = 0; i < 2; ++i) {
      const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
      EXPECT_EQ(setting.bInterfaceNumber, i);
      EXPECT_EQ(setting.bInterfaceClass, LIBUSB_CLASS_VENDOR_SPEC);
      ASSERT_EQ(setting.bNumEndpoints, 2);
      for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(setting.endpoint[e].bEndpointAddress, expected[i][e]);
        EXPECT_EQ(setting.endpoint[e].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(setting.endpoint[e].wMaxPacketSize, expected[i][2]);
      }
    }
    libusb_free_config_descriptor(config);
    libusb_close(handle);

    // The language table, asked with the request that waits for its answer.
    const int node = open(probe.Node().c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    std::uint8_t languages[8] = {};
    // A standard GET_DESCRIPTOR request (type 0x80, request 6) for string descriptor 0, the
    // language table, with a 1000 ms limit.
    usbdevfs_ctrltransfer request{0x80, 0x06, 0x0300, 0, sizeof languages, 1000, languages};
    EXPECT_EQ(ioctl(node, USBDEVFS_CONTROL, &request), 4);
    // Four bytes: the length 4, the string descriptor type 3, and one language id, 0x0409, stored
    // low byte first.
    EXPECT_EQ(std::vector(languages, languages + 4), (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
    close(node);
  }
  libusb_exit(context);
}

// ---- Entry points without a device. ----

TEST(KitLibusbEntryPoints, EveryStatusHasItsOwnText) {
  // Every known status has non-empty text of its own; the set's size shows that no two texts are
  // equal.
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
  // Values that are not statuses get text that no known status has.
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
  // The thread is joined, so its writes are visible without a lock.
  usb::ThreadWait(thread);  // joined: the writes are visible without a lock
  EXPECT_EQ(context.runs, 1);
  EXPECT_NE(context.ranOn, std::this_thread::get_id());

  // The handle is set to something other than null so that the test can see the failing call clear
  // it.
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
  // Each of these entry points is called through the library's table and must answer
  // KIT_NOT_SUPPORTED.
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
  // The entry points without a status are only called.
  kit.EventFree.load()(event);
  kit.ThreadStop.load()(nullptr);
  kit.OsEventClose.load()(osEvent);
  kit.FreeDllPtr.load()(buffer);
}

}  // namespace
