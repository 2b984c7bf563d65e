#include "drivers/kit-libusb/devices.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "drivers/kit-libusb/kit_status.h"
#include "drivers/kit-libusb/watch.h"

namespace kitusb {

// One transfer under way, on the stack of the call that waits for it.
struct PendingTransfer {
  struct Outcome {
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actualLength = 0;
  };

  libusb_transfer* transfer = nullptr;
  bool halted = false;  // guarded by the registry's mutex

  // Filled in by libusb's callback.
  std::mutex mutex;
  std::condition_variable finished;
  Outcome outcome;  // guarded by `mutex`
};

namespace {

struct TransferDeleter {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

// Runs inside libusb's event handling, on the watch thread. It takes only the
// transfer's own mutex, so the registry's mutex may be held around libusb calls.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  auto* pending = static_cast<PendingTransfer*>(transfer->user_data);
  std::lock_guard lock(pending->mutex);
  pending->outcome = {true, transfer->status, transfer->actual_length};
  // Still under the lock: the waiter cannot free the transfer before this
  // returns.
  pending->finished.notify_all();
}

bool IsDone(PendingTransfer& pending) {
  std::lock_guard lock(pending.mutex);
  return pending.outcome.done;
}

void WaitFor(PendingTransfer& pending, const Watch& watch) {
  if (watch.OnWatchThread()) {
    // A call from a callback on the watch thread: nobody else runs the events,
    // so this call does.
    while (!IsDone(pending)) {
      timeval wait{0, 100'000};
      libusb_handle_events_timeout_completed(watch.context(), &wait, nullptr);
    }
    return;
  }
  std::unique_lock lock(pending.mutex);
  pending.finished.wait(lock, [&] { return pending.outcome.done; });
}

bool HasEndpoint(const Device& device, unsigned char endpoint) {
  return std::find(device.endpoints.begin(), device.endpoints.end(), endpoint) !=
         device.endpoints.end();
}

// The helpers below run with the device's claim mutex held.

void BindKernelDriverAgain(Device& device) {
  if (device.kernelDriverDetached) {
    libusb_attach_kernel_driver(device.open->handle, static_cast<int>(device.info.interfaceNumber));
    device.kernelDriverDetached = false;
  }
}

// A kernel driver bound to the interface (some hosts bind a serial driver to
// a probe's interface) is set aside before the claim and bound again on
// release, so that the interface is left as it was found. libusb's automatic
// detach is not used: it asks the kernel to bind drivers on every release,
// also to interfaces that had none.
int Claim(Device& device) {
  libusb_device_handle* handle = device.open->handle;
  const int number = static_cast<int>(device.info.interfaceNumber);
  // Hosts that cannot tell answer with an error: the claim alone is tried.
  if (libusb_kernel_driver_active(handle, number) == 1) {
    const int detached = libusb_detach_kernel_driver(handle, number);
    if (detached == 0) {
      device.kernelDriverDetached = true;
    } else if (detached != LIBUSB_ERROR_NOT_FOUND) {  // not: it went meanwhile
      return detached;
    }
  }
  if (const int claimed = libusb_claim_interface(handle, number); claimed != 0) {
    BindKernelDriverAgain(device);
    return claimed;
  }
  device.claimed = true;
  return 0;
}

void Release(Device& device) {
  libusb_release_interface(device.open->handle, static_cast<int>(device.info.interfaceNumber));
  device.claimed = false;
  BindKernelDriverAgain(device);
}

// The interface is claimed before its first use of any kind: the kernel would
// otherwise claim it on its own for the first transfer, without setting a
// kernel driver aside and without the kit knowing to release it.
int EnsureClaimed(Device& device) {
  std::lock_guard lock(device.open->claimMutex);
  return device.claimed ? 0 : Claim(device);
}

}  // namespace

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

DeviceLease::DeviceLease(KitDeviceHandle id) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  Device* device = registry.devices.Find(id);
  if (device != nullptr && !device->stale) {
    ++device->users;
    device_ = device;
  }
}

DeviceLease::~DeviceLease() {
  if (device_ == nullptr) {
    return;
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (--device_->users == 0) {
    registry.usersLeft.notify_all();
  }
}

void Withdraw(Device& device) {
  if (device.stale) {
    return;
  }
  device.stale = true;
  TheRegistry().devices.Remove(device.id);
  for (auto& [pipe, state] : device.pipes) {
    if (state.pending != nullptr) {
      libusb_cancel_transfer(state.pending->transfer);
    }
  }
}

OpenDevice::~OpenDevice() {
  libusb_close(handle);
  libusb_unref_device(usbDevice);
}

void CloseDevice(Device& device) {
  std::lock_guard lock(device.open->claimMutex);
  if (device.claimed && !device.open->unplugged) {
    Release(device);
  }
}

KitStatus SetInterface(KitDeviceHandle id, std::uint32_t interfaceNumber,
                       std::uint32_t alternateSetting) {
  if (interfaceNumber > UCHAR_MAX || alternateSetting > UCHAR_MAX) {
    return KIT_INVALID_PARAMETER;
  }
  DeviceLease lease(id);
  if (!lease) {
    return KIT_DEVICE_GONE;
  }
  Device& device = *lease;
  if (interfaceNumber != device.info.interfaceNumber) {
    return KIT_INVALID_PARAMETER;  // a handle speaks for its own interface only
  }
  if (const int claimed = EnsureClaimed(device); claimed != 0) {
    // Another program holds the interface, or (on Windows) WinUSB is not its
    // driver: the device counts as one that could not be opened, so that the
    // program can tell the user why it found no probe.
    if (claimed != LIBUSB_ERROR_NO_DEVICE) {
      device.watch.NoteUnopened(device.open->usbDevice, UnopenedReason(claimed));
    }
    return FromLibusbError(claimed);
  }
  device.watch.NoteUnopened(device.open->usbDevice, KIT_SUCCESS);
  // libusb up to 1.0.26 answers a selection on a claimed interface of a
  // device it already has as gone by unlocking the handle's lock once more
  // than it locked it, and closing the handle then aborts. libusb learns of an
  // unplug before the kit does (the handle is not stale yet), so the kit asks
  // first: claiming an interface that is claimed already only checks that the
  // device is still there. What is left is the gap between the two checks
  // inside libusb, not the kit's whole round.
  if (const int present =
          libusb_claim_interface(device.open->handle, static_cast<int>(interfaceNumber));
      present != 0) {
    return FromLibusbError(present);
  }
  return FromLibusbError(libusb_set_interface_alt_setting(
      device.open->handle, static_cast<int>(interfaceNumber), static_cast<int>(alternateSetting)));
}

KitStatus ResetPipe(KitDeviceHandle id, std::uint32_t pipe) {
  if (pipe > UCHAR_MAX) {
    return KIT_INVALID_PARAMETER;
  }
  DeviceLease lease(id);
  if (!lease) {
    return KIT_DEVICE_GONE;
  }
  Device& device = *lease;
  const auto endpoint = static_cast<unsigned char>(pipe);
  if (!HasEndpoint(device, endpoint)) {
    return KIT_INVALID_PARAMETER;
  }
  if (const int claimed = EnsureClaimed(device); claimed != 0) {
    return FromLibusbError(claimed);
  }
  return FromLibusbError(libusb_clear_halt(device.open->handle, endpoint));
}

KitStatus Transfer(KitDeviceHandle id, std::uint32_t pipe, std::uint32_t direction, void* buffer,
                   std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeoutMs) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if ((direction != KIT_DIRECTION_READ && direction != KIT_DIRECTION_WRITE) || pipe > UCHAR_MAX ||
      length > static_cast<std::uint32_t>(INT_MAX) || (length > 0 && buffer == nullptr)) {
    return KIT_INVALID_PARAMETER;
  }
  if ((pipe & 0x7Fu) == 0) {
    return KIT_NOT_SUPPORTED;  // the default control pipe; the program only moves bulk data
  }
  DeviceLease lease(id);
  if (!lease) {
    return KIT_DEVICE_GONE;
  }
  Device& device = *lease;
  TransferPtr transfer(libusb_alloc_transfer(0));
  if (transfer == nullptr) {
    return KIT_INSUFFICIENT_RESOURCES;
  }
  const auto endpoint = static_cast<unsigned char>(
      (pipe & 0x7Fu) |
      (direction == KIT_DIRECTION_READ ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT));
  if (!HasEndpoint(device, endpoint)) {
    return KIT_INVALID_PARAMETER;  // the endpoints of other interfaces are theirs
  }
  if (const int claimed = EnsureClaimed(device); claimed != 0) {
    return FromLibusbError(claimed);
  }
  PendingTransfer pending;
  pending.transfer = transfer.get();
  libusb_fill_bulk_transfer(transfer.get(), device.open->handle, endpoint,
                            static_cast<unsigned char*>(buffer), static_cast<int>(length),
                            &OnTransferDone, &pending, timeoutMs);

  Registry& registry = TheRegistry();
  PipeState* state = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    if (device.stale) {
      return KIT_DEVICE_GONE;
    }
    state = &device.pipes[pipe];
    if (state->haltMark) {
      state->haltMark = false;
      return KIT_CANCELLED;
    }
    if (state->pending != nullptr) {
      return KIT_BUSY;  // one transfer per pipe at once
    }
    // Submitted under the lock, so that a halt or a withdrawal either finds
    // the transfer or comes before it.
    if (const int submitted = libusb_submit_transfer(transfer.get()); submitted != 0) {
      return FromLibusbError(submitted);
    }
    state->pending = &pending;
  }

  WaitFor(pending, device.watch);

  bool halted = false;
  bool stale = false;
  {
    std::lock_guard lock(registry.mutex);
    state->pending = nullptr;
    halted = pending.halted;
    stale = device.stale;
  }
  const PendingTransfer::Outcome outcome = pending.outcome;  // final once done
  if (transferred != nullptr) {
    *transferred = static_cast<std::uint32_t>(std::max(outcome.actualLength, 0));
  }
  // A halt ends the transfer with KIT_CANCELLED even when the device finished
  // it first: the caller that halted must not have to halt again. The bytes
  // moved are in `transferred` all the same.
  if (halted) {
    return KIT_CANCELLED;
  }
  if (outcome.status == LIBUSB_TRANSFER_COMPLETED) {
    return KIT_SUCCESS;
  }
  if (stale || outcome.status == LIBUSB_TRANSFER_CANCELLED) {
    return KIT_DEVICE_GONE;  // only a withdrawal cancels besides a halt
  }
  return FromTransferStatus(outcome.status);
}

KitStatus HaltTransfer(KitDeviceHandle id, std::uint32_t pipe) {
  if (pipe > UCHAR_MAX) {
    return KIT_INVALID_PARAMETER;
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  Device* device = registry.devices.Find(id);
  if (device == nullptr || device->stale) {
    return KIT_DEVICE_GONE;
  }
  PipeState& state = device->pipes[pipe];
  if (state.pending != nullptr) {
    state.pending->halted = true;
    libusb_cancel_transfer(state.pending->transfer);
  } else {
    state.haltMark = true;
  }
  return KIT_SUCCESS;
}

KitStatus DeviceSerial(KitDeviceHandle id, char* text, std::uint32_t size) {
  DeviceLease lease(id);
  if (!lease) {
    return KIT_DEVICE_GONE;
  }
  const Device& device = *lease;
  libusb_device_descriptor descriptor{};
  if (const int described = libusb_get_device_descriptor(device.open->usbDevice, &descriptor);
      described != 0) {
    return FromLibusbError(described);
  }
  if (descriptor.iSerialNumber == 0) {
    return KIT_NOT_SUPPORTED;
  }
  const int length = libusb_get_string_descriptor_ascii(
      device.open->handle, descriptor.iSerialNumber, reinterpret_cast<unsigned char*>(text),
      static_cast<int>(std::min<std::uint32_t>(size, INT_MAX)));
  if (length < 0) {
    text[0] = '\0';
    return FromLibusbError(length);
  }
  // libusb leaves the text without an end when it fills the buffer.
  text[std::min(static_cast<std::uint32_t>(length), size - 1)] = '\0';
  return KIT_SUCCESS;
}

}  // namespace kitusb
