#pragma once

// The simulated probes and the kit's view of them. One Simulator lives in each
// loaded copy of the library; every public member is safe on any thread. The
// lock is never held while an attach or detach callback runs, since those call
// back into the kit.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// clang-format off
#include "drivers/common/kit_export.h"
#include "usb/kit_api.h"
// clang-format on
#include "drivers/kit-sim/handle_table.h"
#include "drivers/kit-sim/kit_sim_control.h"
#include "drivers/probe-model/uart_pacer.h"

namespace kitsim {

using probemodel::UartPacer;

class Simulator {
 public:
  Simulator() = default;
  // Ends every driver still open, so that no kit thread outlives the library.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The kit's side.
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

  // The control side; see kit_sim_control.h.
  static std::int32_t DescribeDesign(std::uint32_t design, KitSimDesign* description);
  std::uint32_t AddProbe(std::uint32_t design);
  std::int32_t RemoveProbe(std::uint32_t probe);
  std::int32_t Plug(std::uint32_t probe);
  std::int32_t Unplug(std::uint32_t probe);
  std::int32_t SetOfferedInterface(std::uint32_t probe, std::uint32_t interfaceNumber);
  std::int32_t SetStatus(std::uint32_t probe, std::uint32_t which, KitStatus status);
  std::int32_t FailTransfers(std::uint32_t probe, std::uint32_t pipe, std::uint32_t count,
                             KitStatus status);
  std::int32_t SetStatusByte(std::uint32_t probe, std::uint8_t statusByte);
  std::int32_t SetStatusReply(std::uint32_t probe, bool replies);
  std::int32_t FeedTarget(std::uint32_t probe, const std::uint8_t* bytes, std::uint32_t count);
  std::int32_t QueueReply(std::uint32_t probe, const std::uint8_t* bytes, std::uint32_t count);
  std::int32_t ReadTargetOutput(std::uint32_t probe, std::uint8_t* buffer, std::uint32_t capacity,
                                std::uint32_t* count);
  std::int32_t GetLine(std::uint32_t probe, KitSimLine* line);
  std::int32_t SetPacing(std::uint32_t probe, std::uint32_t bytesPerSecond);
  std::int32_t CallCount(std::uint32_t probe, std::uint32_t* count);
  std::int32_t GetCall(std::uint32_t probe, std::uint32_t index, KitSimCall* call);
  std::int32_t ClearRecords(std::uint32_t probe);
  std::int32_t WaitPending(std::uint32_t probe, std::uint32_t pipe, std::uint32_t timeoutMs);
  std::int32_t WaitCalls(std::uint32_t probe, std::uint32_t count, std::uint32_t timeoutMs);
  std::int32_t WaitTargetOutput(std::uint32_t probe, std::uint32_t count, std::uint32_t timeoutMs);
  std::int32_t SetAttachMode(std::uint32_t mode);
  std::int32_t OpenDriverCount(std::uint32_t* count);
  void Reset();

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
  struct Reply {
    std::vector<std::uint8_t> bytes;
    bool answersQuery;  // made by a status query, as opposed to queued by the test
  };
  struct Fault {
    std::uint32_t pipe;
    std::uint32_t count;
    KitStatus status;
  };
  struct Probe {
    KitSimDesign design;
    bool plugged = false;
    std::uint32_t plugGeneration = 0;
    std::uint64_t plugOrder = 0;
    std::uint32_t offeredInterface = KITSIM_DESIGN_INTERFACE;
    KitStatus captureStatus = KIT_SUCCESS;
    KitStatus finalInterfaceStatus = KIT_SUCCESS;
    KitStatus resetStatus[2] = {KIT_SUCCESS, KIT_SUCCESS};
    std::uint8_t statusByte = 0xA3;
    bool statusReplies = true;
    std::deque<Reply> replies;
    // What the target sent that its UART passed on, ready for IN replies, and
    // what data frames carried that the UART passed on to the target.
    std::deque<std::uint8_t> fromTarget;
    std::deque<std::uint8_t> toTarget;
    // The UART's two directions, paced by KitSim_SetPacing.
    UartPacer fromTargetLine;
    UartPacer toTargetLine;
    std::deque<Fault> faults;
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
  };

  using Lock = std::unique_lock<std::mutex>;

  void RunDriver(const std::shared_ptr<Driver>& driver);
  void Offer(Lock& lock, Driver& driver, const Event& event);
  void UnplugLocked(std::uint32_t id, Probe& probe);
  Probe* FindProbe(std::uint32_t id);
  static bool Matches(const Driver& driver, const Probe& probe);
  static int PipeIndex(const Probe& probe, std::uint32_t pipe);
  void Log(Probe& probe, Call call);
  bool TakeFault(Probe& probe, std::uint32_t pipe, KitStatus& status);
  void Receive(Probe& probe, const std::uint8_t* bytes, std::uint32_t length);
  std::uint32_t Deliver(Probe& probe, std::uint8_t* buffer, std::uint32_t length);
  // Waits on the pipe of the device handle until ready(probe) holds; marks the
  // pipe pending meanwhile, so that a halt or an unplug ends the wait. A read
  // also wakes when the next paced byte from the target is due.
  template <class Ready>
  KitStatus AwaitPipe(Lock& lock, KitDeviceHandle device, int pipe, std::uint32_t timeoutMs,
                      Ready ready);
  // Waits until done() holds or the time-out passed; returns done().
  template <class Done>
  bool AwaitControl(Lock& lock, std::uint32_t timeoutMs, Done done);

  std::mutex mutex_;
  std::condition_variable changed_;  // probes, device handles or records changed
  std::map<std::uint32_t, Probe> probes_;
  HandleTable<Driver> drivers_{0x3C5A0000u};
  HandleTable<Device> devices_{0x6D1E0000u};
  std::uint32_t nextProbe_ = 1;
  std::uint64_t plugCount_ = 0;
  std::uint32_t attachMode_ = KITSIM_ATTACH_ASYNC;
};

Simulator& TheSimulator();

}  // namespace kitsim
