// The kit's side of the simulation: drivers with their callback threads, the
// device calls and transfers, and the lifetime of the simulation's threads.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/common/library_hold.h"
#include "drivers/kit-sim/simulator.h"

namespace kitsim {
namespace {

// Owns the Simulator for static destruction, which comes at unload or at the
// process's exit. No driver is open at unload (an open driver holds the
// library), so the simulation goes with the library. At exit one may still be
// open, its threads still running: what they use is left as it is then. On
// Windows those threads are ended before this runs, maybe holding the lock,
// which is therefore never waited for here.
struct SimulatorHome {
  SimulatorHome() = default;
  SimulatorHome(const SimulatorHome&) = delete;
  SimulatorHome& operator=(const SimulatorHome&) = delete;
  // Deletes only when the lock is free and nothing runs; otherwise the Simulator stays allocated,
  // so threads still running at exit never touch a destroyed object.
  ~SimulatorHome() {
    if (simulator->SurelyIdle()) {
      delete simulator;
    }
  }
  // On the heap so the destructor can choose not to destroy it.
  Simulator* simulator = new Simulator;
};

}  // namespace

// A function-local static, built on the first call; its construction is thread safe in C++11 and
// later.
Simulator& TheSimulator() {
  static SimulatorHome home;
  return *home.simulator;
}

// ---- Drivers and their threads. ----

KitStatus Simulator::Init(KitDriverHandle* driver, const KitMatchEntry* matchTable,
                          std::uint32_t matchCount, const KitEventTable* events) {
  // A null match table is accepted only with a count of 0.
  if (driver == nullptr || events == nullptr || (matchTable == nullptr && matchCount != 0)) {
    return KIT_INVALID_PARAMETER;
  }
  auto state = std::make_shared<Driver>();
  // Copies the table and events, so the caller's arrays need not outlive this call.
  state->matches.assign(matchTable, matchTable + matchCount);
  state->events = *events;
  // Taken before the thread starts, given back after it was joined.
  state->libraryHold = drivers::HoldThisLibrary();

  Lock lock(mutex_);
  // Probes already plugged that match become attach events in plug order: probes plugged with
  // orders 7 and 3 are queued 3 first.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> present;  // plug order, probe
  for (const auto& [id, probe] : probes_) {
    if (probe.plugged && Matches(*state, probe)) {
      present.emplace_back(probe.plugOrder, id);
    }
  }
  std::sort(present.begin(), present.end());
  for (const auto& [order, id] : present) {
    // The plug generation lets Offer drop the event if the probe was unplugged or replugged before
    // its turn.
    state->queue.push_back({true, id, probes_.at(id).plugGeneration, 0});
  }
  // 0 means the driver table is full.
  state->handle = drivers_.Add(state);
  if (state->handle == 0) {
    lock.unlock();
    drivers::ReleaseThisLibrary(state->libraryHold);
    return KIT_INSUFFICIENT_RESOURCES;
  }
  try {
    // The thread holds its own shared_ptr, so the Driver outlives its removal from the table until
    // the thread ends.
    state->thread = std::thread([this, state] { RunDriver(state); });
    // openDrivers_ is not yet incremented, so 0 means this is the first open driver and the player
    // starts with it.
    if (openDrivers_ == 0 && player_ && !playerThread_.joinable()) {
      playerThread_ = std::jthread(player_);
    }
  } catch (...) {
    // Creating a thread can throw; if the driver thread already runs, it is stopped and joined
    // with the lock released, because RunDriver must take the lock to see stop.
    if (state->thread.joinable()) {
      state->stop = true;
      state->wake.notify_all();
      lock.unlock();
      state->thread.join();
      lock.lock();
    }
    drivers_.Remove(state->handle);
    lock.unlock();
    drivers::ReleaseThisLibrary(state->libraryHold);
    return KIT_INSUFFICIENT_RESOURCES;
  }
  ++openDrivers_;
  Journal("driver opened");
  // In this mode Init returns only after the driver thread offered each already-plugged probe:
  // with two present it waits for attachesDone to reach 2; the wait releases the lock meanwhile.
  if (attachMode_ == KITSIM_ATTACH_INIT_WAITS) {
    const std::uint64_t initial = present.size();
    state->wake.wait(lock, [&] { return state->attachesDone >= initial || state->stop; });
  }
  *driver = state->handle;
  return KIT_SUCCESS;
}

void Simulator::Uninit(KitDriverHandle driver) {
  std::shared_ptr<Driver> state;
  std::jthread player;
  {
    std::lock_guard lock(mutex_);
    // Share keeps the Driver alive past its Remove below.
    state = drivers_.Share(driver);
    if (state == nullptr) {
      return;
    }
    // Removed first, so any later call with this handle finds nothing.
    drivers_.Remove(driver);
    Journal("driver closed");
    state->stop = true;
    // Queued events are dropped; stop makes RunDriver return at its next wake.
    state->queue.clear();
    std::vector<KitDeviceHandle> handedOut;
    // Devices handed to this driver are removed; a transfer waiting on one wakes through changed_
    // and returns KIT_DEVICE_GONE.
    devices_.ForEach([&](KitDeviceHandle handle, const Device& device) {
      if (device.driver == driver) handedOut.push_back(handle);
    });
    for (KitDeviceHandle handle : handedOut) {
      devices_.Remove(handle);
    }
    if (--openDrivers_ == 0) {
      // A WDU_Init meanwhile starts a player of its own; this one ends apart.
      player = std::move(playerThread_);
      player.request_stop();
    }
    state->wake.notify_all();
    changed_.notify_all();
  }
  // A thread cannot join itself (std::thread::join would throw), so a call from the driver's own
  // callback detaches instead.
  if (state->thread.get_id() == std::this_thread::get_id()) {
    state->thread.detach();  // from a callback after all: the thread ends on its return
  } else if (state->thread.joinable()) {
    state->thread.join();
  }
  // Joined after the lock is released, like the driver thread.
  if (player.joinable()) {
    player.join();
  }
  // The library hold is given back last, once neither thread is joined while still running.
  drivers::ReleaseThisLibrary(state->libraryHold);
}

// try_to_lock never blocks, so a lock left held by a thread ended at exit cannot hang destruction;
// a busy lock counts as not idle.
bool Simulator::SurelyIdle() {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  return lock.owns_lock() && openDrivers_ == 0 && !playerThread_.joinable();
}

void Simulator::SetJournal(std::FILE* journal) {
  std::lock_guard lock(mutex_);
  journal_ = journal;
}

// Takes no lock itself: the callers here hold mutex_ when they call it.
void Simulator::Journal(const std::string& line) {
  if (journal_ != nullptr) {
    std::fprintf(journal_, "%s\n", line.c_str());
    std::fflush(journal_);  // a program that is killed has still said this much
  }
}

void Simulator::SetTargetPlayer(TargetPlayer player) {
  std::lock_guard lock(mutex_);
  player_ = std::move(player);
  // A player set while drivers are open starts at once; otherwise Init starts it with the first
  // driver.
  if (openDrivers_ != 0 && player_ && !playerThread_.joinable()) {
    playerThread_ = std::jthread(player_);
  }
}

void Simulator::RunDriver(const std::shared_ptr<Driver>& driver) {
  Lock lock(mutex_);
  for (;;) {
    // Events are handled one at a time in queue order; the lock is held except while a callback
    // runs.
    driver->wake.wait(lock, [&] { return driver->stop || !driver->queue.empty(); });
    if (driver->stop) {
      return;
    }
    const Event event = driver->queue.front();
    driver->queue.pop_front();
    if (event.attach) {
      Offer(lock, *driver, event);
      // attachesDone and the notify on wake let Init's wait in init-waits mode see each finished
      // offer.
      ++driver->attachesDone;
      driver->wake.notify_all();
    } else {
      const KitEventTable events = driver->events;
      // The detach callback runs without the lock, on a copy of the event table, so it can call
      // back into the kit without deadlocking.
      lock.unlock();
      if (events.detach != nullptr) {
        events.detach(event.device, events.userData);
      }
      lock.lock();
    }
  }
}

void Simulator::Offer(Lock& lock, Driver& driver, const Event& event) {
  Probe* probe = FindProbe(event.probe);
  // The generation check drops an attach for a probe that was replugged since it was queued.
  if (probe == nullptr || !probe->plugged || probe->plugGeneration != event.plugGeneration) {
    return;  // gone again before its turn
  }
  if (probe->openStatus != KIT_SUCCESS) {
    return;  // could not be opened: counted by UnopenedDevices, never offered
  }
  auto device = std::make_shared<Device>();
  device->driver = driver.handle;
  device->probe = event.probe;
  const KitDeviceHandle handle = devices_.Add(device);
  // Devices table full: the probe is simply not offered.
  if (handle == 0) {
    return;
  }
  // An offered interface equal to KITSIM_DESIGN_INTERFACE stands for the design's own interface
  // number; any other value is reported as it is.
  const KitDeviceInfo info{probe->design.vendorId, probe->design.productId,
                           probe->offeredInterface == KITSIM_DESIGN_INTERFACE
                               ? probe->design.interfaceNumber
                               : probe->offeredInterface,
                           probe->design.alternateSetting, 1};
  const KitEventTable events = driver.events;
  // While the attach callback runs unlocked, an unplug or Uninit may remove the handle, hence the
  // Find afterwards.
  lock.unlock();
  const std::int32_t taken =
      events.attach != nullptr ? events.attach(handle, &info, events.userData) : 0;
  lock.lock();
  if (Device* offered = devices_.Find(handle)) {
    // A nonzero return means the driver took the device; 0 removes the handle so it finds nothing
    // again.
    if (taken != 0) {
      offered->taken = true;
    } else {
      devices_.Remove(handle);
    }
  } else if (taken != 0 && !driver.stop) {
    // Unplugged while the callback ran: the taker still learns of it.
    lock.unlock();
    if (events.detach != nullptr) {
      events.detach(handle, events.userData);
    }
    lock.lock();
  }
}

KitStatus Simulator::DeviceSerial(KitDeviceHandle device, char* text, std::uint32_t size) {
  if (text == nullptr || size == 0) {
    return KIT_INVALID_PARAMETER;
  }
  // Emptied first, so every failure leaves an empty string.
  text[0] = '\0';
  Lock lock(mutex_);
  const Device* offered = devices_.Find(device);
  const Probe* probe = offered != nullptr ? FindProbe(offered->probe) : nullptr;
  if (probe == nullptr || !probe->plugged) {
    return KIT_DEVICE_GONE;
  }
  const std::string_view serial = probe->serialNumber;
  // At most size - 1 characters fit before the terminator: a 12-character serial into size 8 gives
  // its first 7; string_view::copy adds no terminator, hence the next line.
  const std::size_t length = std::min<std::size_t>(serial.size(), size - 1);
  serial.copy(text, length);
  text[length] = '\0';
  return KIT_SUCCESS;
}

std::uint32_t Simulator::UnopenedDevices(KitDriverHandle driver, KitStatus* reason) {
  // KIT_SUCCESS stays the reason when no unopened probe matches.
  if (reason != nullptr) {
    *reason = KIT_SUCCESS;
  }
  Lock lock(mutex_);
  const Driver* state = drivers_.Find(driver);
  if (state == nullptr) {
    return 0;
  }
  std::uint32_t count = 0;
  std::uint64_t firstOrder = 0;
  for (const auto& [id, probe] : probes_) {
    if (!probe.plugged || probe.openStatus == KIT_SUCCESS || !Matches(*state, probe)) {
      continue;
    }
    // The reason comes from the earliest-plugged unopened probe: count++ == 0 makes the first one
    // found set firstOrder; with plug orders 5 then 2, the reason is the second probe's status.
    if (count++ == 0 || probe.plugOrder < firstOrder) {
      firstOrder = probe.plugOrder;
      if (reason != nullptr) {
        *reason = probe.openStatus;
      }
    }
  }
  return count;
}

// True when any match entry has the probe's vendor and product; an empty table matches nothing.
bool Simulator::Matches(const Driver& driver, const Probe& probe) {
  return std::any_of(driver.matches.begin(), driver.matches.end(), [&](const KitMatchEntry& entry) {
    return entry.vendorId == probe.design.vendorId && entry.productId == probe.design.productId;
  });
}

// ---- Device calls. ----

void Simulator::Log(Probe& probe, Call call) {
  // Calls are recorded only while recording is on; the notify wakes whoever waits on changed_ for
  // new calls.
  if (!recording_) {
    return;
  }
  probe.calls.push_back(std::move(call));
  changed_.notify_all();
}

KitStatus Simulator::SetInterface(KitDeviceHandle device, std::uint32_t interfaceNumber,
                                  std::uint32_t alternateSetting) {
  std::lock_guard lock(mutex_);
  Device* state = devices_.Find(device);
  if (state == nullptr) {
    return KIT_DEVICE_GONE;
  }
  Probe& probe = probes_.at(state->probe);
  // The first selection of the serial interface through a handle captures it;
  // whatever follows, also with the same values, is the final selection.
  const bool capture =
      !state->captured && interfaceNumber == probe.design.interfaceNumber && alternateSetting == 0;
  // The capture is kept per device handle, and stays set even when captureStatus is a failure.
  state->captured = state->captured || capture;
  const KitStatus status = capture ? probe.captureStatus : probe.finalInterfaceStatus;
  Log(probe, {KITSIM_CALL_SET_INTERFACE, device, interfaceNumber, alternateSetting, status, {}});
  return status;
}

KitStatus Simulator::ResetPipe(KitDeviceHandle device, std::uint32_t pipe) {
  std::lock_guard lock(mutex_);
  Device* state = devices_.Find(device);
  if (state == nullptr) {
    return KIT_DEVICE_GONE;
  }
  Probe& probe = probes_.at(state->probe);
  // A pipe that is not one of the probe's gives a negative index and KIT_INVALID_PARAMETER, and
  // the call is still logged.
  const int index = PipeIndex(probe, pipe);
  KitStatus status = KIT_INVALID_PARAMETER;
  if (index >= 0) {
    status = probe.resetStatus[index];
    if (status == KIT_SUCCESS) {
      state->pipes[index].halted = false;
      // A successful reset lifts only a halt that lasts until cleared; other halt modes stay.
      if (probe.halt[index] == KITSIM_HALT_UNTIL_CLEARED) {
        probe.halt[index] = KITSIM_HALT_NONE;
      }
    }
  }
  Log(probe, {KITSIM_CALL_RESET_PIPE, device, pipe, 0, status, {}});
  return status;
}

KitStatus Simulator::HaltTransfer(KitDeviceHandle device, std::uint32_t pipe) {
  std::lock_guard lock(mutex_);
  Device* state = devices_.Find(device);
  if (state == nullptr) {
    return KIT_DEVICE_GONE;
  }
  Probe& probe = probes_.at(state->probe);
  const int index = PipeIndex(probe, pipe);
  KitStatus status = KIT_INVALID_PARAMETER;
  if (index >= 0) {
    status = KIT_SUCCESS;
    PipeState& pipeState = state->pipes[index];
    // A pending transfer is cancelled through AwaitPipe; with none pending, the next transfer on
    // this pipe returns KIT_CANCELLED once.
    if (pipeState.pending) {
      pipeState.cancel = true;
      changed_.notify_all();
    } else {
      pipeState.halted = true;
    }
  }
  Log(probe, {KITSIM_CALL_HALT, device, pipe, 0, status, {}});
  return status;
}

KitStatus Simulator::Transfer(KitDeviceHandle device, std::uint32_t pipe, std::uint32_t direction,
                              void* buffer, std::uint32_t length, std::uint32_t* transferred,
                              std::uint32_t timeoutMs) {
  // Zeroed before any check, so every failure reports nothing moved.
  if (transferred != nullptr) {
    *transferred = 0;
  }
  Lock lock(mutex_);
  Device* state = devices_.Find(device);
  if (state == nullptr) {
    return KIT_DEVICE_GONE;
  }
  const std::uint32_t probeId = state->probe;
  Probe& probe = probes_.at(probeId);
  const bool write = direction == KIT_DIRECTION_WRITE;
  const int index = PipeIndex(probe, pipe);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A due time of max makes AwaitPipe wait for a notification or the deadline only.
  auto never = [](Probe&) { return Clock::time_point::max(); };

  KitStatus status = KIT_SUCCESS;
  KitStatus fault = KIT_SUCCESS;
  std::uint32_t moved = 0;
  // The direction must be write or read, and the pipe must be the probe's out pipe for a write and
  // its in pipe for a read.
  if ((!write && direction != KIT_DIRECTION_READ) || index != (write ? kOut : kIn) ||
      (bytes == nullptr && length != 0)) {
    status = KIT_INVALID_PARAMETER;
  } else if (state->pipes[index].pending) {
    status = KIT_BUSY;
  } else if (state->pipes[index].halted) {
    // The halt left by HaltTransfer is used up by this one transfer.
    state->pipes[index].halted = false;
    status = KIT_CANCELLED;
  } else if (probe.halt[index] != KITSIM_HALT_NONE) {
    status = KIT_STALL;
  } else if (TakeFault(probe, pipe, fault)) {
    status = fault;
    if (fault == KIT_TIMEOUT) {
      status = AwaitPipe(
          lock, device, index, timeoutMs, [](Probe&) { return false; }, never);
    }
  } else if (write) {
    // A probe whose buffer for the UART is full refuses the packet until the
    // line made room; only then does the write wait.
    if (!probe.firmware.TakesPacket(Clock::now())) {
      status = AwaitPipe(
          lock, device, index, timeoutMs,
          [](Probe& target) { return target.firmware.TakesPacket(Clock::now()); },
          [](Probe& target) { return target.firmware.PacketRoomDue(); });
    }
    if (status == KIT_SUCCESS) {
      Probe& target = probes_.at(probeId);
      target.firmware.HostWrites(bytes, length, Clock::now());
      // A set-line frame of at least 6 bytes makes the probe's recorded line follow what the
      // firmware now holds.
      if (length >= 6 && bytes[0] == probemodel::kLeadByte && bytes[1] == probemodel::kSetLine) {
        const probemodel::ChannelFirmware::Line line = target.firmware.line();
        target.line = KitSimLine{1, line.divisor, line.flags};
      }
      moved = length;
      TargetInputChanged();
    }
  } else {
    // A read waits until the firmware has a reply due, waking at the time NextDueToHost gives.
    status = AwaitPipe(
        lock, device, index, timeoutMs,
        [](Probe& source) { return source.firmware.HasReplyFor(Clock::now()); },
        [](Probe& source) { return source.firmware.NextDueToHost(); });
    if (status == KIT_SUCCESS) {
      moved = static_cast<std::uint32_t>(
          probes_.at(probeId).firmware.HostReads(bytes, length, Clock::now()));
    }
  }
  if (write && status == KIT_SUCCESS && length >= 2 && bytes[0] == probemodel::kLeadByte &&
      journal_ != nullptr) {
    char line[48];
    // bytes[1] as two hex digits plus the length, e.g. 0x2c and 6 give "frame 2c (6 bytes)".
    std::snprintf(line, sizeof line, "frame %02x (%u bytes)", bytes[1], length);
    Journal(line);
  }
  if (write) {
    // Looked up by id again rather than through the earlier reference, since AwaitPipe may have
    // released the lock.
    if (Probe* logged = FindProbe(probeId); logged != nullptr && recording_) {
      std::vector<std::uint8_t> data;
      if (bytes != nullptr) {
        // The data kept is capped at KITSIM_MAX_FRAME bytes while the full length is logged.
        data.assign(bytes, bytes + std::min(length, KITSIM_MAX_FRAME));
      }
      Log(*logged, {KITSIM_CALL_WRITE, device, pipe, length, status, std::move(data)});
    }
  }
  if (transferred != nullptr) {
    *transferred = moved;
  }
  return status;
}

template <class Ready, class Due>
KitStatus Simulator::AwaitPipe(Lock& lock, KitDeviceHandle device, int pipe,
                               std::uint32_t timeoutMs, Ready ready, Due due) {
  // With timeoutMs 0 the deadline is never used and the wait has no limit.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Pending makes a second transfer on the pipe get KIT_BUSY and lets HaltTransfer cancel this
  // one.
  devices_.Find(device)->pipes[pipe].pending = true;
  if (pendingWaiters_ > 0) changed_.notify_all();
  for (;;) {
    // Looked up afresh after every wake: an unplug or WDU_Uninit removes it.
    Device* state = devices_.Find(device);
    if (state == nullptr) {
      return KIT_DEVICE_GONE;
    }
    PipeState& pipeState = state->pipes[pipe];
    KitStatus status = KIT_SUCCESS;
    if (pipeState.cancel) {
      status = KIT_CANCELLED;
    } else if (Probe& probe = probes_.at(state->probe); ready(probe)) {
      status = KIT_SUCCESS;
    } else if (timeoutMs != 0 && Clock::now() >= deadline) {
      status = KIT_TIMEOUT;
    } else {
      const Clock::time_point next = due(probe);
      // Wakes at the earlier of deadline and next due time: with 100 ms left and data due in 30 ms
      // it checks again after 30 ms; notifications on changed_ can wake it sooner.
      const Clock::time_point wake = timeoutMs == 0 ? next : std::min(deadline, next);
      if (wake == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake);
      }
      continue;
    }
    // Both flags are cleared on every return except KIT_DEVICE_GONE, where the Device is no longer
    // reachable.
    pipeState.pending = false;
    pipeState.cancel = false;
    return status;
  }
}

}  // namespace kitsim
