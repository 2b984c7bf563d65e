#include "tests/kit_libusb/emulated_bus.h"

#include <chrono>

namespace kitusb_test {
namespace {

// Long enough for a sanitizer build under load, never waited out on success.
constexpr auto kEventually = std::chrono::seconds(10);
constexpr std::uint16_t kDebugPacketSize = 64;

// The debug interface first, then the serial-capture interface, as a real
// probe lists them; an interface left at a setting has every setting up to it.
usbemu::DeviceLayout LayoutOf(const probemodel::ProbeDesign& design, const PlugOptions& options) {
  usbemu::DeviceLayout layout;
  layout.vendorId = design.vendorId;
  layout.productId = design.productId;
  layout.manufacturer = design.manufacturer;
  layout.product = design.product;
  layout.serialNumber = design.serialNumber;
  const usbemu::Interface interfaces[] = {
      {kDebugInterface, 0, 0xFF, {{kDebugOut, kDebugPacketSize}, {kDebugIn, kDebugPacketSize}}},
      {design.interfaceNumber,
       0,
       0xFF,
       {{design.outPipe, design.packetSize}, {design.inPipe, design.packetSize}}}};
  for (const usbemu::Interface& interface : interfaces) {
    const auto left = options.alternateSettings.find(interface.number);
    const unsigned last = left != options.alternateSettings.end() ? left->second : 0;
    for (unsigned setting = 0; setting <= last; ++setting) {
      layout.interfaces.push_back(interface);
      layout.interfaces.back().alternateSetting = static_cast<std::uint8_t>(setting);
    }
  }
  layout.configurationFault = options.configurationFault;
  layout.kernelDrivers = options.kernelDrivers;
  layout.leftAtSettings = options.alternateSettings;
  return layout;
}

}  // namespace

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
  device->function_.WakeOnQueue(device->usbfs_.get());
  devices_.push_back(std::move(device));
  return *devices_.back();
}

}  // namespace kitusb_test
