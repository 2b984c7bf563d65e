// The device model: the simulated probes, plugging and unplugging them, and
// the switches that make their calls fail. What a probe does with the frames
// and the target's bytes is the probe model's channel firmware.

#include <algorithm>
#include <string_view>

#include "drivers/kit-sim/simulator.h"
#include "drivers/probe-model/probe_designs.h"

namespace kitsim {
namespace {

// The KITSIM_DESIGN_ numbers name a design of the probe model by its name, so
// that they stay what kit_sim_control.h says whatever the order of the model's
// table.
const probemodel::ProbeDesign* ModelOf(std::uint32_t design) {
  constexpr struct {
    std::uint32_t number;
    std::string_view name;
  } kNumbered[] = {
      {KITSIM_DESIGN_MAKER, "maker"},
      {KITSIM_DESIGN_OPEN_A, "kestra"},
      {KITSIM_DESIGN_OPEN_B, "voskar"},
  };
  for (const auto& numbered : kNumbered) {
    if (numbered.number == design) return probemodel::ProbeDesignNamed(numbered.name);
  }
  return nullptr;
}

KitSimDesign Described(const probemodel::ProbeDesign& model) {
  return KitSimDesign{
      model.vendorId,   model.productId, model.interfaceNumber, model.alternateSetting,
      model.packetSize, model.outPipe,   model.inPipe};
}

}  // namespace

Simulator::Probe::Probe(const probemodel::ProbeDesign& model)
    : design(Described(model)), serialNumber(model.serialNumber), firmware(model) {}

std::int32_t Simulator::DescribeDesign(std::uint32_t design, KitSimDesign* description) {
  const probemodel::ProbeDesign* model = ModelOf(design);
  if (model == nullptr || description == nullptr) {
    return KITSIM_BAD_ARGUMENT;
  }
  *description = Described(*model);
  return KITSIM_OK;
}

Simulator::Probe* Simulator::FindProbe(std::uint32_t id) {
  auto found = probes_.find(id);
  return found != probes_.end() ? &found->second : nullptr;
}

int Simulator::PipeIndex(const Probe& probe, std::uint32_t pipe) {
  if (pipe == probe.design.outPipe) return kOut;
  if (pipe == probe.design.inPipe) return kIn;
  return -1;
}

// ---- Probes. ----

std::uint32_t Simulator::AddProbe(std::uint32_t design) {
  const probemodel::ProbeDesign* model = ModelOf(design);
  return model != nullptr ? AddProbe(*model) : 0;
}

std::uint32_t Simulator::AddProbe(const probemodel::ProbeDesign& model) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = nextProbe_++;
  probes_.emplace(id, model);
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
  TargetInputChanged();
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
  probe.firmware.PowerLost();
  std::vector<KitDeviceHandle> handles;
  devices_.ForEach([&](KitDeviceHandle handle, const Device& device) {
    if (device.probe == id) handles.push_back(handle);
  });
  for (KitDeviceHandle handle : handles) {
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

// ---- Failures. ----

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
    case KITSIM_SWITCH_OPEN:
      state->openStatus = status;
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

std::int32_t Simulator::SetHalt(std::uint32_t probe, std::uint32_t pipe, std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  Probe* state = FindProbe(probe);
  if (state == nullptr) {
    return KITSIM_UNKNOWN_PROBE;
  }
  const int index = PipeIndex(*state, pipe);
  if (index < 0 || mode > KITSIM_HALT_ALWAYS) {
    return KITSIM_BAD_ARGUMENT;
  }
  state->halt[index] = mode;
  return KITSIM_OK;
}

}  // namespace kitsim
