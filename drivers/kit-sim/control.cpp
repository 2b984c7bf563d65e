// The KitSim_ functions (kit_sim_control.h): what a test or the demo asks of
// the simulation besides the device model: the target's side of the UART,
// the records, the waits and the whole simulation's settings.

#include <algorithm>

// clang-format off
#include "drivers/common/kit_export.h"
#define KITSIM_API KIT_API
// clang-format on
#include "drivers/kit-sim/simulator.h"

namespace kitsim {

// The waits in WaitTargetOutput and AwaitTargetInput end only when this counter differs from the
// one they captured. A timed wake for a paced byte, or a spurious one, therefore just loops back
// to recheck. Callers hold mutex_, as those waits read the counter under it.
void Simulator::TargetInputChanged() {
  ++targetInputGeneration_;
  targetInput_.notify_all();
}

// ---- The target's side. ----

std::int32_t Simulator::SetStatusByte(std::uint32_t probe, std::uint8_t statusByte) {
  // Each function here looks the probe up under mutex_ first, so an unknown probe gives
  // KITSIM_UNKNOWN_PROBE even when the other arguments are bad too.
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->firmware.SetStatusByte(statusByte);
  return KITSIM_OK;
}

std::int32_t Simulator::SetStatusReply(std::uint32_t probe, bool replies) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  state->firmware.SetStatusReplies(replies);
  return KITSIM_OK;
}

std::int32_t Simulator::FeedTarget(std::uint32_t probe, const std::uint8_t* bytes,
                                   std::uint32_t count) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  // A null pointer is accepted with a zero count, which sends nothing.
  if (bytes == nullptr && count != 0) {
    return KITSIM_BAD_ARGUMENT;
  }
  state->firmware.TargetSends(bytes, count, Clock::now());
  // Wakes the waits in AwaitControl so they re-evaluate. WaitPending's IN-pipe check depends on
  // what the probe holds for the host.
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
  // With a null pointer and count 0 this builds an empty vector, so an empty reply is queued.
  state->firmware.QueueReply(std::vector<std::uint8_t>(bytes, bytes + count));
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
  *count =
      static_cast<std::uint32_t>(state->firmware.TargetReceives(buffer, capacity, Clock::now()));
  return KITSIM_OK;
}

std::int32_t Simulator::SetPacing(std::uint32_t probe, std::uint32_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  // This sentinel bytesPerSecond picks following the line instead of a fixed rate.
  if (bytesPerSecond == KITSIM_PACING_FOLLOWS_LINE) {
    state->firmware.FollowLine(Clock::now());
  } else {
    state->firmware.SetPacing(bytesPerSecond, Clock::now());
  }
  // Waits for paced bytes start over with the new due times.
  changed_.notify_all();
  // Also makes WaitTargetOutput and AwaitTargetInput recompute their wake time from
  // NextDueToTarget, which the new pacing has changed.
  TargetInputChanged();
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

// ---- Records. ----

std::int32_t Simulator::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  // This switch is global, not per probe.
  recording_ = on;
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
  // An index equal to the number of calls is already out of range.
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
  // The capacity is released as well as the entries, and the line record is reset with them.
  state->calls.shrink_to_fit();
  state->line = KitSimLine{};
  return KITSIM_OK;
}

// ---- Waits. ----

template <class Done>
bool Simulator::AwaitControl(Lock& lock, std::uint32_t timeoutMs, Done done) {
  // The predicate form returns the predicate's last value, so a condition that became true just at
  // the deadline still counts as done. A timeout of 0 checks it once.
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
  // The waiter is counted for as long as it waits and is uncounted on either outcome.
  ++pendingWaiters_;
  const bool pending = AwaitControl(lock, timeoutMs, [&] {
    // A read waits on the IN pipe while the probe holds target bytes for the
    // next USB frame; the caller wants the read that waits with nothing held.
    Probe* waiting = FindProbe(probe);
    // A probe removed during the wait does not end it: the caller gets KITSIM_TIMED_OUT, not
    // KITSIM_UNKNOWN_PROBE.
    if (waiting == nullptr) return false;
    if (index == kIn && waiting->firmware.HoldsForHost(Clock::now())) return false;
    bool found = false;
    // The wait is satisfied when any device of this probe has the pipe pending and not being
    // cancelled.
    devices_.ForEach([&](KitDeviceHandle, const Device& device) {
      found = found ||
              (device.probe == probe && device.pipes[index].pending && !device.pipes[index].cancel);
    });
    return found;
  });
  --pendingWaiters_;
  return pending ? KITSIM_OK : KITSIM_TIMED_OUT;
}

std::int32_t Simulator::WaitCalls(std::uint32_t probe, std::uint32_t count,
                                  std::uint32_t timeoutMs) {
  Lock lock(mutex_);
  if (FindProbe(probe) == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  const bool done = AwaitControl(lock, timeoutMs, [&] {
    const Probe* state = FindProbe(probe);
    // A removed probe also ends the wait, so that the check below can report it instead of waiting
    // out the timeout. A count of 0 is met at once.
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
  // The deadline is fixed once, so later wakes do not extend the timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Probe* state = FindProbe(probe);
    if (state == nullptr) {
      return KITSIM_UNKNOWN_PROBE;
    }
    const Clock::time_point now = Clock::now();
    // This counts the bytes that have reached the target by now, not those merely queued to it.
    if (state->firmware.ToTargetArrived(now) >= count) {
      return KITSIM_OK;
    }
    if (now >= deadline) {
      return KITSIM_TIMED_OUT;
    }
    // Paced bytes arrive without a notification: wake when the next is due.
    const std::uint64_t generation = targetInputGeneration_;
    targetInput_.wait_until(lock, std::min(deadline, state->firmware.NextDueToTarget()),
                            [&] { return targetInputGeneration_ != generation; });
  }
}

// Returns false only when a stop is requested. It returns true once until is reached or any listed
// probe's target has received bytes, which is the loop condition of the demo's player. Unknown ids
// are skipped.
bool Simulator::AwaitTargetInput(const std::stop_token& stop,
                                 const std::vector<std::uint32_t>& probes,
                                 Clock::time_point until) {
  Lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested()) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      // Reaching until returns true, so the caller gets to produce the lines due by then.
      return true;
    }
    Clock::time_point wake = until;
    for (const std::uint32_t id : probes) {
      if (Probe* probe = FindProbe(id)) {
        if (probe->firmware.ToTargetArrived(now) > 0) {
          return true;
        }
        wake = std::min(wake, probe->firmware.NextDueToTarget());
      }
    }
    const std::uint64_t generation = targetInputGeneration_;
    // The stop_token overload also returns when a stop is requested; the loop then returns false.
    targetInput_.wait_until(lock, stop, wake, [&] { return targetInputGeneration_ != generation; });
  }
}

// ---- The whole simulation. ----

std::int32_t Simulator::SetAttachMode(std::uint32_t mode) {
  // The mode is validated before the lock is taken, since the check needs no shared state.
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
  *count = openDrivers_;
  return KITSIM_OK;
}

void Simulator::Reset() {
  std::lock_guard lock(mutex_);
  for (auto& [id, probe] : probes_) {
    // Each probe goes through the unplug path before the map is emptied. Recording and the open
    // driver count are left as they are.
    UnplugLocked(id, probe);
  }
  probes_.clear();
  attachMode_ = KITSIM_ATTACH_ASYNC;
  changed_.notify_all();
  TargetInputChanged();
}

}  // namespace kitsim

// ---- The exported names. ----

using kitsim::TheSimulator;

// Each exported name forwards to the one simulator; only DescribeDesign needs no instance.
KITSIM_API int32_t KitSim_DescribeDesign(uint32_t design, KitSimDesign* description) {
  return kitsim::Simulator::DescribeDesign(design, description);
}
KITSIM_API uint32_t KitSim_AddProbe(uint32_t design) {
  return TheSimulator().AddProbe(design);
}
KITSIM_API int32_t KitSim_RemoveProbe(uint32_t probe) {
  return TheSimulator().RemoveProbe(probe);
}
KITSIM_API int32_t KitSim_Plug(uint32_t probe) {
  return TheSimulator().Plug(probe);
}
KITSIM_API int32_t KitSim_Unplug(uint32_t probe) {
  return TheSimulator().Unplug(probe);
}
KITSIM_API int32_t KitSim_SetOfferedInterface(uint32_t probe, uint32_t interfaceNumber) {
  return TheSimulator().SetOfferedInterface(probe, interfaceNumber);
}
KITSIM_API int32_t KitSim_SetStatus(uint32_t probe, uint32_t which, uint32_t status) {
  return TheSimulator().SetStatus(probe, which, status);
}
KITSIM_API int32_t KitSim_FailTransfers(uint32_t probe, uint32_t pipe, uint32_t count,
                                        uint32_t status) {
  return TheSimulator().FailTransfers(probe, pipe, count, status);
}
KITSIM_API int32_t KitSim_SetHalt(uint32_t probe, uint32_t pipe, uint32_t mode) {
  return TheSimulator().SetHalt(probe, pipe, mode);
}
KITSIM_API int32_t KitSim_SetStatusByte(uint32_t probe, uint8_t statusByte) {
  return TheSimulator().SetStatusByte(probe, statusByte);
}
KITSIM_API int32_t KitSim_SetStatusReply(uint32_t probe, int32_t replies) {
  // Any nonzero value means true, so C callers may pass any truthy int.
  return TheSimulator().SetStatusReply(probe, replies != 0);
}
KITSIM_API int32_t KitSim_FeedTarget(uint32_t probe, const uint8_t* bytes, uint32_t count) {
  return TheSimulator().FeedTarget(probe, bytes, count);
}
KITSIM_API int32_t KitSim_QueueReply(uint32_t probe, const uint8_t* bytes, uint32_t count) {
  return TheSimulator().QueueReply(probe, bytes, count);
}
KITSIM_API int32_t KitSim_ReadTargetOutput(uint32_t probe, uint8_t* buffer, uint32_t capacity,
                                           uint32_t* count) {
  return TheSimulator().ReadTargetOutput(probe, buffer, capacity, count);
}
KITSIM_API int32_t KitSim_GetLine(uint32_t probe, KitSimLine* line) {
  return TheSimulator().GetLine(probe, line);
}
KITSIM_API int32_t KitSim_SetPacing(uint32_t probe, uint32_t bytesPerSecond) {
  return TheSimulator().SetPacing(probe, bytesPerSecond);
}
KITSIM_API int32_t KitSim_SetRecording(int32_t on) {
  // Any nonzero value turns recording on.
  return TheSimulator().SetRecording(on != 0);
}
KITSIM_API int32_t KitSim_CallCount(uint32_t probe, uint32_t* count) {
  return TheSimulator().CallCount(probe, count);
}
KITSIM_API int32_t KitSim_GetCall(uint32_t probe, uint32_t index, KitSimCall* call) {
  return TheSimulator().GetCall(probe, index, call);
}
KITSIM_API int32_t KitSim_ClearRecords(uint32_t probe) {
  return TheSimulator().ClearRecords(probe);
}
KITSIM_API int32_t KitSim_WaitPending(uint32_t probe, uint32_t pipe, uint32_t timeoutMs) {
  return TheSimulator().WaitPending(probe, pipe, timeoutMs);
}
KITSIM_API int32_t KitSim_WaitCalls(uint32_t probe, uint32_t count, uint32_t timeoutMs) {
  return TheSimulator().WaitCalls(probe, count, timeoutMs);
}
KITSIM_API int32_t KitSim_WaitTargetOutput(uint32_t probe, uint32_t count, uint32_t timeoutMs) {
  return TheSimulator().WaitTargetOutput(probe, count, timeoutMs);
}
KITSIM_API int32_t KitSim_SetAttachMode(uint32_t mode) {
  return TheSimulator().SetAttachMode(mode);
}
KITSIM_API int32_t KitSim_OpenDriverCount(uint32_t* count) {
  return TheSimulator().OpenDriverCount(count);
}
KITSIM_API void KitSim_Reset(void) {
  TheSimulator().Reset();
}
