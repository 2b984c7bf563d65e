/*
 * Builds the USB layouts that the kit's suite plugs into the emulated usbfs bus, and plugs them
 * in. LayoutOf starts from the layout that usbprobe gives the design, repeats each interface once
 * for each alternate setting up to the one PlugOptions left it at, and carries the configuration
 * fault, the kernel drivers and the left-at settings over. DebugOut and DebugIn find the debug
 * interface's endpoints by their direction bit. Plug hands the layout and the device's scripted
 * function to the bus under the bus's mutex, and then keeps the device for as long as the bus
 * exists.
 */
#include "tests/kit_libusb/emulated_bus.h"

#include <chrono>

#include "emulation/usb-probe/emulated_probe.h"

namespace kitusb_test {
namespace {

// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = std::chrono::seconds(10);

// The probe as emulation/usb-probe describes it; an interface left at a
// setting has every setting up to it, all with the same endpoints.
usbemu::DeviceLayout LayoutOf(const probemodel::ProbeDesign& design, const PlugOptions& options) {
  usbemu::DeviceLayout layout = usbprobe::DeviceLayoutOf(design);
  std::vector<usbemu::Interface> interfaces;
  for (const usbemu::Interface& interface : layout.interfaces) {
    // An interface that is absent from alternateSettings keeps only setting 0; with {0: 1},
    // interface 0 appears twice, as settings 0 and 1, with the same endpoints.
    const auto left = options.alternateSettings.find(interface.number);
    const unsigned last = left != options.alternateSettings.end() ? left->second : 0;
    for (unsigned setting = 0; setting <= last; ++setting) {
      interfaces.push_back(interface);
      interfaces.back().alternateSetting = static_cast<std::uint8_t>(setting);
    }
  }
  layout.interfaces = std::move(interfaces);
  layout.configurationFault = options.configurationFault;
  layout.kernelDrivers = options.kernelDrivers;
  layout.leftAtSettings = options.alternateSettings;
  return layout;
}

std::uint8_t DebugEndpoint(const probemodel::ProbeDesign& design, bool in) {
  for (const usbemu::Interface& interface : usbprobe::DeviceLayoutOf(design).interfaces) {
    if (interface.number != kDebugInterface) continue;
    for (const usbemu::BulkEndpoint& endpoint : interface.endpoints) {
      // Bit 0x80 of an endpoint address marks an IN endpoint, so 0x83 is IN and 0x01 is OUT; the
      // first endpoint with the wanted direction is returned.
      if (((endpoint.address & 0x80u) != 0) == in) return endpoint.address;
    }
  }
  // The result is 0 when the design's debug interface has no endpoint in that direction.
  return 0;
}

}  // namespace

unsigned DebugOut(const probemodel::ProbeDesign& design) {
  return DebugEndpoint(design, false);
}
unsigned DebugIn(const probemodel::ProbeDesign& design) {
  return DebugEndpoint(design, true);
}

bool EmulatedDevice::WaitForPending(unsigned endpoint) const {
  return usbfs_->WaitForPending(static_cast<std::uint8_t>(endpoint), kEventually);
}

bool EmulatedDevice::WaitClosed() const {
  return usbfs_->WaitClosed(kEventually);
}

EmulatedDevice& EmulatedBus::Plug(const probemodel::ProbeDesign& design,
                                  const PlugOptions& options) {
  std::lock_guard lock(mutex_);
  auto device = std::make_unique<EmulatedDevice>();
  device->usbfs_ = bus_.Plug(LayoutOf(design, options), device->function_);
  // The function is linked to its usbfs device only after bus_.Plug has created that device.
  device->function_.WakeOnQueue(device->usbfs_.get());
  // The devices are held through unique_ptr, so the reference returned below stays valid when the
  // vector grows.
  devices_.push_back(std::move(device));
  return *devices_.back();
}

}  // namespace kitusb_test
