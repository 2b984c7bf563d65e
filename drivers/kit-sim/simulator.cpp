/*
 * A single process-wide Simulator stands in for the kit's driver library. Init registers a driver
 * and starts a thread that delivers its attach and detach events from a queue. Transfer,
 * SetInterface, ResetPipe and HaltTransfer act on a probe through device handles, and the KitSim_
 * control calls change probes and read back what happened. One mutex guards probes, devices and
 * drivers, and changed_ wakes blocked transfers and control waits whenever that state moves.
 * Callbacks run with the mutex released, and a device handle lives only while its probe stays
 * plugged and its driver open.
 */
#include "drivers/kit-sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace kitsim {
namespace {

using Clock = std::chrono::steady_clock;

// Rows are in KITSIM_DESIGN_ order starting at KITSIM_DESIGN_MAKER, because DesignOf indexes this
// table by the design number minus that constant.
constexpr KitSimDesign kDesigns[] = {
    {0x1357, 0x0504, 1, 0, 64, 0x01, 0x83},
    {0x15A2, 0x0042, 1, 0, 32, 0x03, 0x84},
    {0x15A2, 0x0058, 1, 0, 32, 0x03, 0x84},
};

// The channel protocol on the OUT pipe: a lead byte, then the command.
constexpr std::uint8_t kLeadByte = 0xAA;
constexpr std::uint8_t kStatusQuery = 2;
constexpr std::uint8_t kData = 4;
constexpr std::uint8_t kSetLine = 5;
// A reply packet opens with the status byte and a length byte that counts these two header bytes
// plus the payload: a payload of 5 target bytes gives a length byte of 7, and a bare status reply
// gives 2.
constexpr std::uint8_t kReplyHeader = 2;  // status byte, length byte

// Only the contiguous range from maker to open B is accepted; for example design 2 selects row 1,
// and 0 or 4 give null.
const KitSimDesign* DesignOf(std::uint32_t design) {
  return design >= KITSIM_DESIGN_MAKER && design <= KITSIM_DESIGN_OPEN_B
             ? &kDesigns[design - KITSIM_DESIGN_MAKER]
             : nullptr;
}

}  // namespace

// A function-local static, built on first use; its destructor closes every driver still open when
// the library's statics are torn down.
Simulator& TheSimulator() {
  static Simulator simulator;
  return simulator;
}

// Handles are copied under the lock and Uninit is then called without it, because Uninit takes the
// lock itself and joins threads that need it to finish.
Simulator::~Simulator() {
  std::vector<KitDriverHandle> open;
  {
    std::lock_guard lock(mutex_);
    drivers_.ForEach([&](KitDriverHandle handle, const Driver&) { open.push_back(handle); });
  }
  for (KitDriverHandle handle : open) {
    Uninit(handle);
  }
}

// ---- Drivers and their kit threads. ----

KitStatus Simulator::Init(KitDriverHandle* driver, const KitMatchEntry* matchTable,
                          std::uint32_t matchCount, const KitEventTable* events) {
  // A null match table is allowed only together with a count of 0, which gives a driver that
  // matches nothing.
  if (driver == nullptr || events == nullptr || (matchTable == nullptr && matchCount != 0)) {
    return KIT_INVALID_PARAMETER;
  }
  // The driver state is shared with its thread, so it stays alive after Uninit removes it from
  // drivers_ until the thread has returned.
  auto state = std::make_shared<Driver>();
  state->matches.assign(matchTable, matchTable + matchCount);
  state->events = *events;

  Lock lock(mutex_);
  // Probes that are already plugged are offered in the order they were plugged, not in map order:
  // probe 3 plugged before probe 1 is offered first.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> present;  // plug order, probe
  for (const auto& [id, probe] : probes_) {
    if (probe.plugged && Matches(*state, probe)) {
      present.emplace_back(probe.plugOrder, id);
    }
  }
  std::sort(present.begin(), present.end());
  for (const auto& [order, id] : present) {
    // These attach events are queued before the driver is published in drivers_, with the lock
    // held throughout, so an attach that Plug queues later always lands behind them.
    state->queue.push_back({true, id, probes_.at(id).plugGeneration, 0});
  }
  state->handle = drivers_.Add(state);
  // A handle of 0 means the table could not take another entry.
  if (state->handle == 0) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
  try {
    state->thread = std::thread([this, state] { RunDriver(state); });
  } catch (...) {
    // If the thread cannot start, the driver is taken out of the table again so its handle is not
    // left behind.
    drivers_.Remove(state->handle);
    return KIT_INSUFFICIENT_RESOURCES;
  }
  // Waiting releases the lock so that RunDriver can make the offers. attachesDone counts every
  // attach event processed, including stale ones that Offer skips. The wait also ends when the
  // driver is stopped, for example by Uninit from inside an attach callback.
  if (attachMode_ == KITSIM_ATTACH_INIT_WAITS) {
    const std::uint64_t initial = present.size();
    state->wake.wait(lock, [&] { return state->attachesDone >= initial || state->stop; });
  }
  *driver = state->handle;
  return KIT_SUCCESS;
}

void Simulator::Uninit(KitDriverHandle driver) {
  std::shared_ptr<Driver> state;
  {
    std::lock_guard lock(mutex_);
    // Share returns an owning pointer, so the thread object stays usable after the removal below.
    state = drivers_.Share(driver);
    if (state == nullptr) {
      return;
    }
    drivers_.Remove(driver);
    state->stop = true;
    // Dropping the queue discards undelivered events. Removing this driver's devices makes its
    // pending transfers wake with KIT_DEVICE_GONE.
    state->queue.clear();
    std::vector<KitDeviceHandle> handedOut;
    devices_.ForEach([&](KitDeviceHandle handle, const Device& device) {
      if (device.driver == driver) handedOut.push_back(handle);
    });
    for (KitDeviceHandle handle : handedOut) {
      devices_.Remove(handle);
    }
    state->wake.notify_all();
    changed_.notify_all();
  }
  // A thread cannot join itself, so an Uninit made from inside a callback detaches the thread. The
  // thread sees stop when it retakes the lock and then returns.
  if (state->thread.get_id() == std::this_thread::get_id()) {
    state->thread.detach();  // from a callback after all: the thread ends on its return
  } else if (state->thread.joinable()) {
    state->thread.join();
  }
}

// The loop holds the lock except while a callback runs. Events are handled one at a time in queue
// order, so a driver never sees a probe's detach before its attach.
void Simulator::RunDriver(const std::shared_ptr<Driver>& driver) {
  Lock lock(mutex_);
  for (;;) {
    driver->wake.wait(lock, [&] { return driver->stop || !driver->queue.empty(); });
    if (driver->stop) {
      return;
    }
    const Event event = driver->queue.front();
    driver->queue.pop_front();
    if (event.attach) {
      Offer(lock, *driver, event);
      // This is counted even when Offer skipped a stale event, so Init's INIT_WAITS wait still
      // ends.
      ++driver->attachesDone;
      driver->wake.notify_all();
    } else {
      // The event table is copied while the lock is held, because the callback runs after the lock
      // is released.
      const KitEventTable events = driver->events;
      lock.unlock();
      if (events.detach != nullptr) {
        events.detach(event.device, events.userData);
      }
      lock.lock();
    }
  }
}

// Called with `lock` held and returns with it held, but the lock is dropped around each callback.
void Simulator::Offer(Lock& lock, Driver& driver, const Event& event) {
  Probe* probe = FindProbe(event.probe);
  // For example, plug (generation 1), unplug, then plug (generation 2) queues two attaches. The
  // generation-1 attach is skipped here, so only one handle is offered.
  if (probe == nullptr || !probe->plugged || probe->plugGeneration != event.plugGeneration) {
    return;  // gone again before its turn
  }
  auto device = std::make_shared<Device>();
  device->driver = driver.handle;
  device->probe = event.probe;
  // The handle is registered before the callback runs, so device calls made from inside the attach
  // callback already reach the probe.
  const KitDeviceHandle handle = devices_.Add(device);
  if (handle == 0) {
    return;
  }
  // The interface number given is the one set by KitSim_SetOfferedInterface, or the design's own
  // when it is KITSIM_DESIGN_INTERFACE.
  const KitDeviceInfo info{probe->design.vendorId, probe->design.productId,
                           probe->offeredInterface == KITSIM_DESIGN_INTERFACE
                               ? probe->design.interfaceNumber
                               : probe->offeredInterface,
                           probe->design.alternateSetting, 1};
  const KitEventTable events = driver.events;
  lock.unlock();
  const std::int32_t taken =
      events.attach != nullptr ? events.attach(handle, &info, events.userData) : 0;
  lock.lock();
  // By now the handle may be gone, if an unplug or Uninit ran during the callback. A nonzero
  // answer marks it taken, so a later unplug sends a detach for it; an answer of 0 removes it
  // without a detach.
  if (Device* offered = devices_.Find(handle)) {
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

// Only vendor and product are compared, and an empty match table matches no probe.
bool Simulator::Matches(const Driver& driver, const Probe& probe) {
  return std::any_of(driver.matches.begin(), driver.matches.end(), [&](const KitMatchEntry& entry) {
    return entry.vendorId == probe.design.vendorId && entry.productId == probe.design.productId;
  });
}

// ---- Device calls. ----

int Simulator::PipeIndex(const Probe& probe, std::uint32_t pipe) {
  if (pipe == probe.design.outPipe) return kOut;
  if (pipe == probe.design.inPipe) return kIn;
  return -1;
}

Simulator::Probe* Simulator::FindProbe(std::uint32_t id) {
  auto found = probes_.find(id);
  return found != probes_.end() ? &found->second : nullptr;
}

// Appends the call unconditionally and wakes WaitCalls and every other waiter on changed_.
void Simulator::Log(Probe& probe, Call call) {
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
  // at() cannot miss here: a probe's devices are removed in UnplugLocked before the probe itself
  // is erased.
  Probe& probe = probes_.at(state->probe);
  // The first selection of the serial interface through a handle captures it;
  // whatever follows, also with the same values, is the final selection.
  const bool capture =
      !state->captured && interfaceNumber == probe.design.interfaceNumber && alternateSetting == 0;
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
  const int index = PipeIndex(probe, pipe);
  // A pipe that belongs to neither of the probe's endpoints answers KIT_INVALID_PARAMETER, and the
  // call is still logged.
  KitStatus status = KIT_INVALID_PARAMETER;
  if (index >= 0) {
    status = probe.resetStatus[index];
    // Only a successful reset clears the handle's halted flag; a configured failure leaves the
    // flag set.
    if (status == KIT_SUCCESS) {
      state->pipes[index].halted = false;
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
    // A pending transfer is cancelled, and AwaitPipe returns KIT_CANCELLED for it. With nothing
    // pending, the flag makes the next transfer on that pipe end with KIT_CANCELLED instead.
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
  // Zeroed first, so every early return reports that nothing moved.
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

  KitStatus status = KIT_SUCCESS;
  KitStatus fault = KIT_SUCCESS;
  std::uint32_t moved = 0;
  // The checks run in this order: wrong direction or pipe (writes must use the OUT pipe, reads the
  // IN pipe), then busy, then halted, then a queued fault, then the real work. The halted flag is
  // consumed here, so only one transfer is cancelled by it.
  if ((!write && direction != KIT_DIRECTION_READ) || index != (write ? kOut : kIn) ||
      (bytes == nullptr && length != 0)) {
    status = KIT_INVALID_PARAMETER;
  } else if (state->pipes[index].pending) {
    status = KIT_BUSY;
  } else if (state->pipes[index].halted) {
    state->pipes[index].halted = false;
    status = KIT_CANCELLED;
  } else if (TakeFault(probe, pipe, fault)) {
    status = fault;
    // A time-out fault waits with a ready test that never succeeds, so it ends at the deadline, on
    // a cancel or when the device goes. With timeoutMs 0 only the last two can end it.
    if (fault == KIT_TIMEOUT) {
      status = AwaitPipe(lock, device, index, timeoutMs, [](Probe&) { return false; });
    }
  } else if (write) {
    // A write completes at once and counts its whole length as moved, whether or not Receive
    // understood the frame.
    Receive(probe, bytes, length);
    moved = length;
  } else {
    // The ready test first releases any paced target bytes that are now due. It is then satisfied
    // by either a queued reply or a released byte.
    status = AwaitPipe(lock, device, index, timeoutMs, [](Probe& source) {
      source.fromTargetLine.Release(Clock::now(), source.fromTarget);
      return !source.replies.empty() || !source.fromTarget.empty();
    });
    if (status == KIT_SUCCESS) {
      // The probe is looked up again by id, because the wait released the lock.
      moved = Deliver(probes_.at(probeId), bytes, length);
    }
  }
  // Writes are logged with their outcome, including failed ones. FindProbe is used because a
  // faulted write may have waited with the lock released.
  if (write) {
    if (Probe* logged = FindProbe(probeId)) {
      std::vector<std::uint8_t> data;
      if (bytes != nullptr) {
        // Only the first KITSIM_MAX_FRAME bytes are kept: a 600-byte write is logged with 512
        // bytes of data and arg1 set to 600.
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

// Must be called with the lock held and with the device present, since its pipe is marked pending
// before the loop checks anything.
template <class Ready>
KitStatus Simulator::AwaitPipe(Lock& lock, KitDeviceHandle device, int pipe,
                               std::uint32_t timeoutMs, Ready ready) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  devices_.Find(device)->pipes[pipe].pending = true;
  changed_.notify_all();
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
      // On the IN pipe the wait also ends when the next paced byte becomes due, even without a
      // notification. The OUT pipe waits only for a notification or the deadline.
      const Clock::time_point due =
          pipe == kIn ? probe.fromTargetLine.NextDue() : Clock::time_point::max();
      const Clock::time_point wake = timeoutMs == 0 ? due : std::min(deadline, due);
      if (wake == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake);
      }
      continue;
    }
    // Both flags are reset on every exit except device loss, where the state no longer exists.
    pipeState.pending = false;
    pipeState.cancel = false;
    return status;
  }
}

bool Simulator::TakeFault(Probe& probe, std::uint32_t pipe, KitStatus& status) {
  for (auto fault = probe.faults.begin(); fault != probe.faults.end(); ++fault) {
    if (fault->pipe == KITSIM_ANY_PIPE || fault->pipe == pipe) {
      status = fault->status;
      if (--fault->count == 0) {
        probe.faults.erase(fault);
      }
      return true;
    }
  }
  return false;
}

// Frames shorter than 2 bytes, or without the lead byte, change nothing here, but Transfer still
// logs them.
void Simulator::Receive(Probe& probe, const std::uint8_t* bytes, std::uint32_t length) {
  if (length < 2 || bytes[0] != kLeadByte) {
    return;
  }
  switch (bytes[1]) {
    case kStatusQuery:
      if (probe.statusReplies) {
        // A status reply is a full packet: the status byte, a length byte of 2, and zeros after
        // that. It is marked as answering a query, so an unplug discards it.
        std::vector<std::uint8_t> reply(probe.design.packetSize, 0);
        reply[0] = probe.statusByte;
        reply[1] = kReplyHeader;
        probe.replies.push_back({std::move(reply), true});
      }
      break;
    case kData:
      if (length >= 3) {
        // The count byte is capped by what the frame holds: [lead, 4, 10, a, b, c] passes 3 bytes,
        // not 10.
        const std::uint32_t count = std::min<std::uint32_t>(bytes[2], length - 3);
        probe.toTargetLine.Enter(bytes + 3, count, Clock::now(), probe.toTarget);
      }
      break;
    case kSetLine:
      if (length >= 6) {
        probe.line.set = 1;
        // The divisor is read big-endian from bytes 3 and 4; byte 2 is not used here.
        probe.line.divisor = static_cast<std::uint16_t>((bytes[3] << 8) | bytes[4]);
        probe.line.flags = bytes[5];
      }
      break;
    default:
      break;  // stop, and anything unknown, only show in the log
  }
}

// Queued replies are delivered first, one per read, each cut to the buffer's length.
std::uint32_t Simulator::Deliver(Probe& probe, std::uint8_t* buffer, std::uint32_t length) {
  if (!probe.replies.empty()) {
    const std::vector<std::uint8_t> reply = std::move(probe.replies.front().bytes);
    probe.replies.pop_front();
    const auto moved = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(reply.size()));
    std::copy_n(reply.begin(), moved, buffer);
    return moved;
  }
  // A packet of the target's bytes. A buffer shorter than the packet gets only
  // what fits; the payload shrinks with it, so no target byte is lost.
  const std::uint32_t packet = probe.design.packetSize;
  // Example: packet 64 with 100 bytes waiting. A 64-byte buffer gets a payload of min(100, 62) =
  // 62 with a length byte of 64, and 38 bytes remain. A 20-byte buffer gets a payload of 18 and 20
  // moved bytes. Buffers of 2 bytes or fewer get a header only.
  std::uint32_t payload = std::min<std::uint32_t>(
      static_cast<std::uint32_t>(probe.fromTarget.size()), packet - kReplyHeader);
  payload = std::min(payload, length > kReplyHeader ? length - kReplyHeader : 0);
  std::vector<std::uint8_t> reply(packet, 0);
  reply[0] = probe.statusByte;
  reply[1] = static_cast<std::uint8_t>(kReplyHeader + payload);
  std::copy_n(probe.fromTarget.begin(), payload, reply.begin() + kReplyHeader);
  probe.fromTarget.erase(probe.fromTarget.begin(), probe.fromTarget.begin() + payload);
  const std::uint32_t moved = std::min(length, packet);
  std::copy_n(reply.begin(), moved, buffer);
  return moved;
}

// ---- Probes. ----

std::int32_t Simulator::DescribeDesign(std::uint32_t design, KitSimDesign* description) {
  const KitSimDesign* found = DesignOf(design);
  if (found == nullptr || description == nullptr) {
    return KITSIM_BAD_ARGUMENT;
  }
  *description = *found;
  return KITSIM_OK;
}

std::uint32_t Simulator::AddProbe(std::uint32_t design) {
  // An unknown design returns 0 before locking. probes_[id] default-constructs the rest of the new
  // probe's state.
  const KitSimDesign* description = DesignOf(design);
  if (description == nullptr) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  const std::uint32_t id = nextProbe_++;
  probes_[id].design = *description;
  return id;
}

std::int32_t Simulator::RemoveProbe(std::uint32_t probe) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  UnplugLocked(probe, *state);
  probes_.erase(probe);
  return KITSIM_OK;
}

std::int32_t Simulator::Plug(std::uint32_t probe) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (state->plugged) {
    return KITSIM_OK;
  }
  state->plugged = true;
  ++state->plugGeneration;
  state->plugOrder = ++plugCount_;
  drivers_.ForEach([&](KitDriverHandle, Driver& driver) {
    if (!driver.stop && Matches(driver, *state)) {
      driver.queue.push_back({true, probe, state->plugGeneration, 0});
      driver.wake.notify_all();
    }
  });
  return KITSIM_OK;
}

std::int32_t Simulator::Unplug(std::uint32_t probe) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  UnplugLocked(probe, *state);
  return KITSIM_OK;
}

void Simulator::UnplugLocked(std::uint32_t id, Probe& probe) {
  if (!probe.plugged) {
    return;
  }
  probe.plugged = false;
  // Answers to status queries die with the device; what the test queued stays.
  std::erase_if(probe.replies, [](const Reply& reply) { return reply.answersQuery; });
  std::vector<KitDeviceHandle> handles;
  devices_.ForEach([&](KitDeviceHandle handle, const Device& device) {
    if (device.probe == id) handles.push_back(handle);
  });
  for (KitDeviceHandle handle : handles) {
    // Handles were collected first, so the device table is not changed while ForEach walks it.
    const Device& device = *devices_.Find(handle);
    if (device.taken) {
      if (Driver* driver = drivers_.Find(device.driver); driver != nullptr && !driver->stop) {
        driver->queue.push_back({false, id, probe.plugGeneration, handle});
        driver->wake.notify_all();
      }
    }
    devices_.Remove(handle);
  }
  changed_.notify_all();
}

std::int32_t Simulator::SetOfferedInterface(std::uint32_t probe, std::uint32_t interfaceNumber) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->offeredInterface = interfaceNumber;
  return KITSIM_OK;
}

std::int32_t Simulator::SetStatus(std::uint32_t probe, std::uint32_t which, KitStatus status) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  switch (which) {
    case KITSIM_SWITCH_CAPTURE:
      state->captureStatus = status;
      return KITSIM_OK;
    case KITSIM_SWITCH_FINAL_INTERFACE:
      state->finalInterfaceStatus = status;
      return KITSIM_OK;
    case KITSIM_SWITCH_RESET_OUT:
      state->resetStatus[kOut] = status;
      return KITSIM_OK;
    case KITSIM_SWITCH_RESET_IN:
      state->resetStatus[kIn] = status;
      return KITSIM_OK;
    default:
      return KITSIM_BAD_ARGUMENT;
  }
}

std::int32_t Simulator::FailTransfers(std::uint32_t probe, std::uint32_t pipe, std::uint32_t count,
                                      KitStatus status) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if ((pipe != KITSIM_ANY_PIPE && PipeIndex(*state, pipe) < 0) || status == KIT_SUCCESS) {
    return KITSIM_BAD_ARGUMENT;
  }
  if (count != 0) {
    state->faults.push_back({pipe, count, status});
  }
  return KITSIM_OK;
}

std::int32_t Simulator::SetStatusByte(std::uint32_t probe, std::uint8_t statusByte) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->statusByte = statusByte;
  return KITSIM_OK;
}

std::int32_t Simulator::SetStatusReply(std::uint32_t probe, bool replies) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->statusReplies = replies;
  return KITSIM_OK;
}

std::int32_t Simulator::FeedTarget(std::uint32_t probe, const std::uint8_t* bytes,
                                   std::uint32_t count) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (bytes == nullptr && count != 0) {
    return KITSIM_BAD_ARGUMENT;
  }
  // Fed bytes become readable only once released by their pace. The notification lets a waiting IN
  // read check again and recompute its due time.
  state->fromTargetLine.Enter(bytes, count, Clock::now(), state->fromTarget);
  changed_.notify_all();
  return KITSIM_OK;
}

std::int32_t Simulator::QueueReply(std::uint32_t probe, const std::uint8_t* bytes,
                                   std::uint32_t count) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (bytes == nullptr && count != 0) {
    return KITSIM_BAD_ARGUMENT;
  }
  // A queued reply is not marked as answering a query, so it survives an unplug.
  state->replies.push_back({std::vector<std::uint8_t>(bytes, bytes + count), false});
  changed_.notify_all();
  return KITSIM_OK;
}

std::int32_t Simulator::ReadTargetOutput(std::uint32_t probe, std::uint8_t* buffer,
                                         std::uint32_t capacity, std::uint32_t* count) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (count == nullptr || (buffer == nullptr && capacity != 0)) {
    return KITSIM_BAD_ARGUMENT;
  }
  // Bytes are released first, so bytes whose time has come are counted.
  state->toTargetLine.Release(Clock::now(), state->toTarget);
  const auto taken =
      std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(state->toTarget.size()));
  std::copy_n(state->toTarget.begin(), taken, buffer);
  state->toTarget.erase(state->toTarget.begin(), state->toTarget.begin() + taken);
  *count = taken;
  return KITSIM_OK;
}

std::int32_t Simulator::SetPacing(std::uint32_t probe, std::uint32_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  const Clock::time_point now = Clock::now();
  // Both directions take the same rate. Passing `now` lets the lines re-time the bytes already
  // waiting from this moment.
  state->fromTargetLine.SetRate(bytesPerSecond, now, state->fromTarget);
  state->toTargetLine.SetRate(bytesPerSecond, now, state->toTarget);
  changed_.notify_all();  // waits for paced bytes start over with the new due times
  return KITSIM_OK;
}

std::int32_t Simulator::GetLine(std::uint32_t probe, KitSimLine* line) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (line == nullptr) {
    return KITSIM_BAD_ARGUMENT;
  }
  *line = state->line;
  return KITSIM_OK;
}

std::int32_t Simulator::CallCount(std::uint32_t probe, std::uint32_t* count) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (count == nullptr) {
    return KITSIM_BAD_ARGUMENT;
  }
  *count = static_cast<std::uint32_t>(state->calls.size());
  return KITSIM_OK;
}

std::int32_t Simulator::GetCall(std::uint32_t probe, std::uint32_t index, KitSimCall* call) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  if (call == nullptr || index >= state->calls.size()) {
    return KITSIM_BAD_ARGUMENT;
  }
  const Call& logged = state->calls[index];
  *call = KitSimCall{};
  call->kind = logged.kind;
  call->device = logged.device;
  call->arg0 = logged.arg0;
  call->arg1 = logged.arg1;
  call->status = logged.status;
  // The logged data holds at most KITSIM_MAX_FRAME bytes, so the copy fits call->data.
  std::copy(logged.data.begin(), logged.data.end(), call->data);
  return KITSIM_OK;
}

std::int32_t Simulator::ClearRecords(std::uint32_t probe) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->calls.clear();
  // The line settings return to unset. The pacing state inside the two lines is left as it was.
  state->line = KitSimLine{};
  return KITSIM_OK;
}

template <class Done>
bool Simulator::AwaitControl(Lock& lock, std::uint32_t timeoutMs, Done done) {
  // The predicate form returns the predicate's last value, so a condition that becomes true right
  // at the deadline still counts as met.
  return changed_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), done);
}

std::int32_t Simulator::WaitPending(std::uint32_t probe, std::uint32_t pipe,
                                    std::uint32_t timeoutMs) {
  Lock lock(mutex_);
  const Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  const int index = PipeIndex(*state, pipe);
  if (index < 0) {
    return KITSIM_BAD_ARGUMENT;
  }
  // Any handle of this probe qualifies, but a transfer that has already been cancelled does not.
  const bool pending = AwaitControl(lock, timeoutMs, [&] {
    bool found = false;
    devices_.ForEach([&](KitDeviceHandle, const Device& device) {
      found = found ||
              (device.probe == probe && device.pipes[index].pending && !device.pipes[index].cancel);
    });
    return found;
  });
  return pending ? KITSIM_OK : KITSIM_TIMED_OUT;
}

std::int32_t Simulator::WaitCalls(std::uint32_t probe, std::uint32_t count,
                                  std::uint32_t timeoutMs) {
  Lock lock(mutex_);
  if (FindProbe(probe) == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  // A probe removed during the wait ends the wait and is reported as unknown rather than as timed
  // out.
  const bool done = AwaitControl(lock, timeoutMs, [&] {
    const Probe* state = FindProbe(probe);
    return state == nullptr || state->calls.size() >= count;
  });
  if (FindProbe(probe) == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  return done ? KITSIM_OK : KITSIM_TIMED_OUT;
}

std::int32_t Simulator::WaitTargetOutput(std::uint32_t probe, std::uint32_t count,
                                         std::uint32_t timeoutMs) {
  Lock lock(mutex_);
  if (FindProbe(probe) == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  // Paced output arrives without a notification: wake when the next byte is due.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Probe* state = FindProbe(probe);
    if (state == nullptr) {
      return KITSIM_UNKNOWN_PROBE;
    }
    const Clock::time_point now = Clock::now();
    state->toTargetLine.Release(now, state->toTarget);
    if (state->toTarget.size() >= count) {
      return KITSIM_OK;
    }
    if (now >= deadline) {
      return KITSIM_TIMED_OUT;
    }
    // Sleeps until the deadline or the next paced byte, whichever comes first, because released
    // output sends no notification.
    changed_.wait_until(lock, std::min(deadline, state->toTargetLine.NextDue()));
  }
}

std::int32_t Simulator::SetAttachMode(std::uint32_t mode) {
  if (mode != KITSIM_ATTACH_ASYNC && mode != KITSIM_ATTACH_INIT_WAITS) {
    return KITSIM_BAD_ARGUMENT;
  }
  std::lock_guard lock(mutex_);
  attachMode_ = mode;
  return KITSIM_OK;
}

std::int32_t Simulator::OpenDriverCount(std::uint32_t* count) {
  if (count == nullptr) {
    return KITSIM_BAD_ARGUMENT;
  }
  std::lock_guard lock(mutex_);
  *count = 0;
  // Uninit removes a driver from the table before joining its thread, so a closing driver is no
  // longer counted here.
  drivers_.ForEach([&](KitDriverHandle, const Driver&) { ++*count; });
  return KITSIM_OK;
}

void Simulator::Reset() {
  std::lock_guard lock(mutex_);
  // UnplugLocked leaves probes_ itself unchanged, so the loop may run over it. Detach events are
  // queued before the map is cleared.
  for (auto& [id, probe] : probes_) {
    UnplugLocked(id, probe);
  }
  probes_.clear();
  attachMode_ = KITSIM_ATTACH_ASYNC;
  changed_.notify_all();
}

}  // namespace kitsim
