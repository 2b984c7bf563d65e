#pragma once

// What a USB device reports about itself: its device descriptor, its one
// configuration with bulk-only interfaces, and its strings, built from a plain
// description so that sysfs, usbfs and the control pipe all tell the same.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace usbemu {

struct BulkEndpoint {
  std::uint8_t address;  // bit 7 set: IN
  std::uint16_t maxPacketSize;
};

struct Interface {
  std::uint8_t number;
  std::uint8_t alternateSetting = 0;
  std::uint8_t interfaceClass = 0xFF;  // vendor specific
  std::vector<BulkEndpoint> endpoints;
};

// Test only: how a hostile device's configuration descriptor lies about its
// own length. The host reads the configuration as far as wTotalLength says.
enum class ConfigurationFault {
  kNone,
  // wTotalLength ends right after the first interface descriptor that names
  // endpoints: none of them follow.
  kEndsAfterInterface,
  // wTotalLength ends inside that interface's first endpoint descriptor.
  kEndsInsideEndpoint,
  // The last endpoint descriptor's bLength runs past wTotalLength.
  kEndpointRunsPastTheEnd,
  // wTotalLength ends inside the configuration descriptor itself.
  kEndsInsideHeader,
};

struct DeviceLayout {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t deviceRelease = 0x0100;  // bcdDevice
  // Strings 1 to 3; an empty one the device does not have (index 0 in the
  // device descriptor, and a stall for its descriptor).
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  // Of the one configuration; an interface with alternate settings is listed
  // once for each setting.
  std::vector<Interface> interfaces;
  unsigned maxPowerMilliamps = 100;
  unsigned speedMbps = 12;  // full speed: bulk packets of up to 64 bytes
  ConfigurationFault configurationFault = ConfigurationFault::kNone;  // test only
  // The host's kernel drivers that match interfaces, by interface number:
  // bound when the device is plugged in, and again whenever the host asks
  // drivers to bind to the interface (USBDEVFS_CONNECT).
  std::map<std::uint8_t, std::string> kernelDrivers;
  // Test only: a firmware that names strings it does not have: an empty
  // string keeps its index in the device descriptor, and the device stalls a
  // request for it.
  bool namesMissingStrings = false;
  // Test only: the alternate settings a previous user left interfaces at, by
  // interface number (sysfs tells them, as the kernel keeps them).
  std::map<std::uint8_t, std::uint8_t> leftAtSettings;
};

inline constexpr std::uint8_t kManufacturerIndex = 1;
inline constexpr std::uint8_t kProductIndex = 2;
inline constexpr std::uint8_t kSerialNumberIndex = 3;
inline constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

std::vector<std::uint8_t> DeviceDescriptor(const DeviceLayout& layout);
// The configuration descriptor followed by its interface and endpoint
// descriptors, as GET_DESCRIPTOR returns it whole.
std::vector<std::uint8_t> ConfigurationDescriptor(const DeviceLayout& layout);
// A whole configuration descriptor as a device with that fault reports it.
std::vector<std::uint8_t> WithConfigurationFault(std::vector<std::uint8_t> configuration,
                                                 ConfigurationFault fault);
// String descriptor `index` (0: the language table); none for an index the
// device does not have.
std::optional<std::vector<std::uint8_t>> StringDescriptor(const DeviceLayout& layout,
                                                          std::uint8_t index);

// The bytes in lower-case hex digits, as umockdev records binary attributes.
std::string HexOf(const std::vector<std::uint8_t>& bytes);

// The interface an endpoint belongs to; none for an address the device lacks.
const Interface* InterfaceOfEndpoint(const DeviceLayout& layout, std::uint8_t address);
const BulkEndpoint* FindEndpoint(const DeviceLayout& layout, std::uint8_t address);

}  // namespace usbemu
