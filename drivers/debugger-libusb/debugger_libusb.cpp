// The debugger library for real probes, over libusb-1.0. It knows the probe
// designs by their USB ids, from the program's candidate table, and lists each
// one connected as a port of type 3, whose description carries the design's
// kind in capitals; it opens such a probe and resets it. It does no debugging: the other entry
// points answer the defined failure.
//
// The enumeration lives here between calls, which all come from one thread, as
// what was found, not as libusb's devices: a libusb context lives only for the
// call that lists the devices and from the open of a port to its close. On
// Windows a context runs a thread of its own, and ending that thread in a
// destructor at the library's unload would deadlock on the loader's lock.
#include "drivers/common/kit_export.h"

#include "drivers/common/debugger_other_entry_points.h"
#include "recovery/debugger_api.h"
#include "usb/probe_candidate_table.h"

#include <libusb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Declared here so that a definition below that strays from the list's types
// does not compile.
DEBUGGER_ENTRY_POINTS(DEBUGGER_DECLARE_ENTRY_POINT)

namespace {

// The marker of the candidate with the device's ids, or null for any other
// device.
const char* KindOf(const libusb_device_descriptor& descriptor) {
  for (const usb::ProbeCandidate& candidate : usb::kProbeCandidates) {
    if (descriptor.idVendor == candidate.vendorId && descriptor.idProduct == candidate.productId) {
      return candidate.marker;
    }
  }
  return nullptr;
}

// The product string, or an empty text when the device has none or does not
// let it be read.
std::string ProductOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
  if (descriptor.iProduct == 0) return {};
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return {};
  unsigned char text[256] = {};
  const int length =
      libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text);
  libusb_close(handle);
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

struct Port {
  std::uint8_t bus;
  std::uint8_t address;
  std::uint16_t vendor;
  std::uint16_t product;
  std::string description;
};

struct ContextExit {
  void operator()(libusb_context* context) const { libusb_exit(context); }
};
using Context = std::unique_ptr<libusb_context, ContextExit>;

Context NewContext() {
  libusb_context* context = nullptr;
  return Context(libusb_init(&context) == LIBUSB_SUCCESS ? context : nullptr);
}

class Probes {
 public:
  Probes() = default;
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
  // At the unload with a port left open, or at the process's exit: the device
  // is released. On Windows its context is left as it is, its thread idle
  // until the process ends: that thread cannot end while the loader's lock is
  // held, and the unload holds it while this runs.
  ~Probes() {
    if (open_ != nullptr) libusb_close(open_);
    open_ = nullptr;
#if defined(_WIN32)
    static_cast<void>(context_.release());
#endif
  }

  std::int32_t Reenumerate() {
    const Context context = NewContext();
    if (context == nullptr) return -1;
    ports_.clear();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0) return static_cast<std::int32_t>(count);
    for (ssize_t index = 0; index < count; ++index) {
      libusb_device* device = list[index];
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) continue;
      const char* kind = KindOf(descriptor);
      if (kind == nullptr) continue;
      Port port{libusb_get_bus_number(device), libusb_get_device_address(device),
                descriptor.idVendor, descriptor.idProduct, ProductOf(device, descriptor)};
      if (!port.description.empty()) port.description += ' ';
      port.description += std::string("(") + kind + ") bus " + std::to_string(port.bus) +
                          " device " + std::to_string(port.address);
      ports_.push_back(std::move(port));
    }
    libusb_free_device_list(list, 1);
    // The host lists devices in no particular order; the ports keep one.
    std::sort(ports_.begin(), ports_.end(), [](const Port& a, const Port& b) {
      return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return 0;
  }

  std::uint32_t Count(std::int32_t portType) const {
    return portType == DEBUGGER_PORT_TYPE_USB ? static_cast<std::uint32_t>(ports_.size()) : 0;
  }

  const char* Description(std::int32_t portType, std::int32_t portNumber) const {
    const Port* port = Find(portType, portNumber);
    return port != nullptr ? port->description.c_str() : "";
  }

  // Opens the port in place of the one open before; a port that does not open
  // (it went since the enumeration) leaves the one before open.
  bool Open(std::int32_t portType, std::int32_t portNumber) {
    const Port* port = Find(portType, portNumber);
    if (port == nullptr) return false;
    Context context = NewContext();
    if (context == nullptr) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0) return false;
    libusb_device_handle* handle = nullptr;
    for (ssize_t index = 0; index < count && handle == nullptr; ++index) {
      libusb_device* device = list[index];
      libusb_device_descriptor descriptor{};
      if (libusb_get_bus_number(device) == port->bus &&
          libusb_get_device_address(device) == port->address &&
          libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
          descriptor.idVendor == port->vendor && descriptor.idProduct == port->product &&
          libusb_open(device, &handle) != LIBUSB_SUCCESS) {
        handle = nullptr;
      }
    }
    libusb_free_device_list(list, 1);
    if (handle == nullptr) return false;
    CloseDevice();
    context_ = std::move(context);
    open_ = handle;
    return true;
  }

  // The device re-enumerates after the reset and may come back at another
  // address; the handle stays ours to close.
  std::int32_t Reset() {
    if (open_ == nullptr) return -1;
    return libusb_reset_device(open_);
  }

  std::int32_t Close() {
    if (open_ == nullptr) return -1;
    CloseDevice();
    return 0;
  }

 private:
  const Port* Find(std::int32_t portType, std::int32_t portNumber) const {
    if (portType != DEBUGGER_PORT_TYPE_USB || portNumber < 1 ||
        static_cast<std::size_t>(portNumber) > ports_.size()) {
      return nullptr;
    }
    return &ports_[static_cast<std::size_t>(portNumber) - 1];
  }

  void CloseDevice() {
    if (open_ != nullptr) libusb_close(open_);
    open_ = nullptr;
    context_.reset();
  }

  std::vector<Port> ports_;
  Context context_;  // while a port is open
  libusb_device_handle* open_ = nullptr;
};

Probes gProbes;

// The answer of an entry point that this library does not carry out, by
// result type.
struct NotSupported {
  operator std::int32_t() const { return DEBUGGER_NOT_SUPPORTED; }
  operator std::uint32_t() const { return 0; }
  operator const char*() const { return ""; }
};

template <class... Arguments>
NotSupported OtherEntryPoint(const char*, Arguments...) {
  return {};
}

}  // namespace

DEBUGGER_API int32_t reenumerate_all_port_types(void) {
  return gProbes.Reenumerate();
}

DEBUGGER_API uint32_t get_enumerated_number_of_ports(int32_t portType) {
  return gProbes.Count(portType);
}

DEBUGGER_API const char* get_port_descriptor(int32_t portType, int32_t portNumber) {
  return gProbes.Description(portType, portNumber);
}

DEBUGGER_API uint8_t open_port(int32_t portType, int32_t portNumber) {
  return gProbes.Open(portType, portNumber) ? 1 : 0;
}

DEBUGGER_API int32_t reset_hardware_interface(void) {
  return gProbes.Reset();
}

DEBUGGER_API int32_t close_port(void) {
  return gProbes.Close();
}

DEBUGGER_DEFINE_OTHER_ENTRY_POINTS()
