#pragma once

// The simulated probes and the kit's view of them. One Simulator lives in each
// loaded copy of the library; every public member is safe on any thread. The
// lock is never held while an attach or detach callback runs, since those call
// back into the kit.
//
// Where its parts live:
//   probes.cpp        the device model: probes, plugging, failure switches
//   kit.cpp           the kit's side: drivers and their callback threads,
//                     device calls, transfers, the threads' lifetime
//   control.cpp       the KitSim_ functions: the target's side, records, waits
//   demo.cpp          the demo: the targets it plays
//   demo_config.cpp   ... and its configuration file
//   entry_points.cpp  the kit's 27 exported names
//   drivers/common/library_hold.h  the library's reference on itself
//
// Threads. Every thread of the simulation runs while a driver is open: a
// driver's callback thread from its WDU_Init to its WDU_Uninit, the target
// player from the first WDU_Init to the last WDU_Uninit, which joins them.
// Static destructors join nothing: a loader may hold a lock while it runs them
// at unload, and a thread that needs that lock to end would never be joined.
// Instead, an open driver holds a reference on the library itself, so that no
// thread outlives the code it runs: a program that releases the library with
// a driver still open leaves it loaded, driver and threads included, until a
// WDU_Uninit through a new binding closes that driver. At the process's exit
// what an open driver's threads use is left in place (kit.cpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// clang-format off
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"
// clang-format on
#include "drivers/kit-sim/handle_table.h"
#include "drivers/kit-sim/kit_sim_control.h"
#include "drivers/probe-model/channel_firmware.h"

namespace kitsim {

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;
  // Plays the targets until its stop is requested.
  using TargetPlayer = std::function<void(std::stop_token stop)>;

  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // ---- The kit's side (kit.cpp). ----
  KitStatus Init(KitDriverHandle* driver, const KitMatchEntry* matchTable, std::uint32_t matchCount,
                 const KitEventTable* events);
  void Uninit(KitDriverHandle driver);
  KitStatus SetInterface(KitDeviceHandle device, std::uint32_t interfaceNumber,
                         std::uint32_t alternateSetting);
  KitStatus ResetPipe(KitDeviceHandle device, std::uint32_t pipe);
  KitStatus Transfer(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                     void* buffer, std::uint32_t length, std::uint32_t* transferred,
                     std::uint32_t timeoutMs);
  KitStatus HaltTransfer(KitDeviceHandle device, std::uint32_t pipe);
  std::uint32_t UnopenedDevices(KitDriverHandle driver, KitStatus* reason);
  // The probe model's serial number of the design, cut to fit `size`.
  KitStatus DeviceSerial(KitDeviceHandle device, char* text, std::uint32_t size);
  // True when no driver is open, and with it no thread of the simulation; told
  // without waiting for the lock: false while another thread holds it.
  bool SurelyIdle();

  // ---- The device model (probes.cpp). ----
  static std::int32_t DescribeDesign(std::uint32_t design, KitSimDesign* description);
  std::uint32_t AddProbe(std::uint32_t design);  // a KITSIM_DESIGN_ number
  std::uint32_t AddProbe(const probemodel::ProbeDesign& model);
  std::int32_t RemoveProbe(std::uint32_t probe);
  std::int32_t Plug(std::uint32_t probe);
  std::int32_t Unplug(std::uint32_t probe);
  std::int32_t SetOfferedInterface(std::uint32_t probe, std::uint32_t interfaceNumber);
  std::int32_t SetStatus(std::uint32_t probe, std::uint32_t which, KitStatus status);
  std::int32_t FailTransfers(std::uint32_t probe, std::uint32_t pipe, std::uint32_t count,
                             KitStatus status);
  std::int32_t SetHalt(std::uint32_t probe, std::uint32_t pipe, std::uint32_t mode);

  // ---- What tests and the demo ask (control.cpp); see kit_sim_control.h. ----
  std::int32_t SetStatusByte(std::uint32_t probe, std::uint8_t statusByte);
  std::int32_t SetStatusReply(std::uint32_t probe, bool replies);
  std::int32_t FeedTarget(std::uint32_t probe, const std::uint8_t* bytes, std::uint32_t count);
  std::int32_t QueueReply(std::uint32_t probe, const std::uint8_t* bytes, std::uint32_t count);
  std::int32_t ReadTargetOutput(std::uint32_t probe, std::uint8_t* buffer, std::uint32_t capacity,
                                std::uint32_t* count);
  std::int32_t GetLine(std::uint32_t probe, KitSimLine* line);
  std::int32_t SetPacing(std::uint32_t probe, std::uint32_t bytesPerSecond);
  std::int32_t SetRecording(bool on);
  std::int32_t CallCount(std::uint32_t probe, std::uint32_t* count);
  std::int32_t GetCall(std::uint32_t probe, std::uint32_t index, KitSimCall* call);
  std::int32_t ClearRecords(std::uint32_t probe);
  std::int32_t WaitPending(std::uint32_t probe, std::uint32_t pipe, std::uint32_t timeoutMs);
  std::int32_t WaitCalls(std::uint32_t probe, std::uint32_t count, std::uint32_t timeoutMs);
  std::int32_t WaitTargetOutput(std::uint32_t probe, std::uint32_t count, std::uint32_t timeoutMs);
  std::int32_t SetAttachMode(std::uint32_t mode);
  std::int32_t OpenDriverCount(std::uint32_t* count);
  void Reset();

  // ---- The target player (the demo's targets). ----
  // Runs `player` on a thread of its own from the first WDU_Init to the last
  // WDU_Uninit, every time; the last WDU_Uninit requests its stop and joins it.
  void SetTargetPlayer(TargetPlayer player);
  // Tests only: from now on a line is appended to `journal` (kept open by the
  // caller; null: none) for every driver opened and closed and every command
  // frame written, so that a test outside the process can tell what the
  // program did before it ended.
  void SetJournal(std::FILE* journal);
  // Waits until bytes of Data frames reached the target of one of `probes`
  // (as their UART passes them), or `until` passed. False when the player's
  // stop was requested.
  bool AwaitTargetInput(const std::stop_token& stop, const std::vector<std::uint32_t>& probes,
                        Clock::time_point until);

 private:
  static constexpr int kOut = 0;
  static constexpr int kIn = 1;

  struct Call {
    std::uint32_t kind;
    KitDeviceHandle device;
    std::uint32_t arg0;
    std::uint32_t arg1;
    KitStatus status;
    std::vector<std::uint8_t> data;
  };
  struct Fault {
    std::uint32_t pipe;
    std::uint32_t count;
    KitStatus status;
  };
  struct Probe {
    explicit Probe(const probemodel::ProbeDesign& model);

    KitSimDesign design;
    const char* serialNumber;  // the design's, as the probe model gives it
    bool plugged = false;
    std::uint32_t plugGeneration = 0;
    std::uint64_t plugOrder = 0;
    std::uint32_t offeredInterface = KITSIM_DESIGN_INTERFACE;
    KitStatus captureStatus = KIT_SUCCESS;
    KitStatus finalInterfaceStatus = KIT_SUCCESS;
    KitStatus resetStatus[2] = {KIT_SUCCESS, KIT_SUCCESS};
    KitStatus openStatus = KIT_SUCCESS;
    std::deque<Fault> faults;
    // KITSIM_HALT_* of each endpoint: a halt is the device's, whatever handle.
    std::uint32_t halt[2] = {KITSIM_HALT_NONE, KITSIM_HALT_NONE};
    // What the probe does with the frames and the target's bytes.
    probemodel::ChannelFirmware firmware;
    // Records: the last line settings since ClearRecords, and while recording
    // is on, the calls.
    KitSimLine line{};
    std::vector<Call> calls;
  };
  struct PipeState {
    bool pending = false;  // a transfer waits on the pipe
    bool cancel = false;   // ... and was halted
    bool halted = false;   // halted with nothing pending: the next transfer is cancelled
  };
  // A device handle: one probe, as one driver was offered it, for one plug.
  struct Device {
    KitDriverHandle driver = 0;
    std::uint32_t probe = 0;
    bool taken = false;
    bool captured = false;  // the serial interface was selected through it once
    PipeState pipes[2];
  };
  struct Event {
    bool attach;  // otherwise detach
    std::uint32_t probe;
    std::uint32_t plugGeneration;
    KitDeviceHandle device;
  };
  struct Driver {
    KitDriverHandle handle = 0;
    std::vector<KitMatchEntry> matches;
    KitEventTable events{};
    std::deque<Event> queue;
    bool stop = false;
    std::uint64_t attachesDone = 0;
    std::condition_variable wake;
    std::thread thread;
    void* libraryHold = nullptr;  // the reference on the library while the driver is open
  };

  using Lock = std::unique_lock<std::mutex>;

  // kit.cpp
  void RunDriver(const std::shared_ptr<Driver>& driver);
  void Offer(Lock& lock, Driver& driver, const Event& event);
  static bool Matches(const Driver& driver, const Probe& probe);
  void Log(Probe& probe, Call call);
  // One line of the journal, with the lock held.
  void Journal(const std::string& line);
  // Waits on the pipe of the device handle until ready(probe) holds; marks the
  // pipe pending meanwhile, so that a halt or an unplug ends the wait. Between
  // other changes it wakes at due(probe): when the probe's UART moves on.
  template <class Ready, class Due>
  KitStatus AwaitPipe(Lock& lock, KitDeviceHandle device, int pipe, std::uint32_t timeoutMs,
                      Ready ready, Due due);

  // probes.cpp
  Probe* FindProbe(std::uint32_t id);
  void UnplugLocked(std::uint32_t id, Probe& probe);
  static int PipeIndex(const Probe& probe, std::uint32_t pipe);
  static bool TakeFault(Probe& probe, std::uint32_t pipe, KitStatus& status);

  // control.cpp
  // Waits until done() holds or the time-out passed; returns done().
  template <class Done>
  bool AwaitControl(Lock& lock, std::uint32_t timeoutMs, Done done);
  // Wakes what waits for bytes at the targets: a Data frame arrived, or the
  // pace or the probes changed.
  void TargetInputChanged();

  std::mutex mutex_;
  std::condition_variable changed_;  // probes, device handles or records changed
  // Callers of WaitPending waiting now: only they care that a transfer began,
  // so a transfer wakes nobody (a pending read on another pipe, say) without.
  int pendingWaiters_ = 0;
  // Waits for target input wake on it; a new generation tells them to look.
  std::condition_variable_any targetInput_;
  std::uint64_t targetInputGeneration_ = 0;
  std::map<std::uint32_t, Probe> probes_;
  HandleTable<Driver> drivers_{0x3C5A0000u};
  HandleTable<Device> devices_{0x6D1E0000u};
  std::uint32_t openDrivers_ = 0;
  std::uint32_t nextProbe_ = 1;
  std::uint64_t plugCount_ = 0;
  std::uint32_t attachMode_ = KITSIM_ATTACH_ASYNC;
  bool recording_ = false;
  std::FILE* journal_ = nullptr;
  TargetPlayer player_;
  std::jthread playerThread_;
};

// The library's one Simulator.
Simulator& TheSimulator();

}  // namespace kitsim
