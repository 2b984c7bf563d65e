/*
 * Builds the standard USB descriptors a DeviceLayout stands for: the 18-byte device descriptor,
 * one configuration (a 9-byte header followed by each interface and its bulk endpoints) and the
 * string descriptors. WithConfigurationFault can then cut or corrupt a finished configuration for
 * tests, keeping its total-length field equal to the new size. Small helpers hex-encode bytes and
 * find an endpoint or its interface by address.
 */
#include "emulation/usbfs/usb_descriptors.h"

#include <algorithm>
#include <utility>

namespace usbemu {
namespace {

constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kStringType = 3;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
constexpr std::uint8_t kBulk = 2;

std::uint8_t Low(unsigned value) {
  return static_cast<std::uint8_t>(value & 0xFFu);
}
std::uint8_t High(unsigned value) {
  return static_cast<std::uint8_t>((value >> 8u) & 0xFFu);
}

// Where the device descriptor names a string: nowhere (0) when the device has
// none, unless its firmware names it all the same.
std::uint8_t StringIndex(const DeviceLayout& layout, const std::string& text, std::uint8_t index) {
  // With namesMissingStrings, an empty product still gets kProductIndex, though StringDescriptor
  // then has no descriptor for it.
  return text.empty() && !layout.namesMissingStrings ? 0 : index;
}

}  // namespace

// Multi-byte fields are little-endian, low byte first, so bcdUSB 0x0200 is stored as 0x00, 0x02.
std::vector<std::uint8_t> DeviceDescriptor(const DeviceLayout& layout) {
  return {18,
          kDeviceType,
          0x00,
          0x02,  // USB 2.0
          0x00,  // class, subclass, protocol: per interface
          0x00,
          0x00,
          64,  // control pipe packet size
          Low(layout.vendorId),
          High(layout.vendorId),
          Low(layout.productId),
          High(layout.productId),
          Low(layout.deviceRelease),
          High(layout.deviceRelease),
          StringIndex(layout, layout.manufacturer, kManufacturerIndex),
          StringIndex(layout, layout.product, kProductIndex),
          StringIndex(layout, layout.serialNumber, kSerialNumberIndex),
          1};  // configurations
}

std::vector<std::uint8_t> ConfigurationDescriptor(const DeviceLayout& layout) {
  std::vector<std::uint8_t> body;
  for (const Interface& interface : layout.interfaces) {
    body.insert(body.end(), {9, kInterfaceType, interface.number, interface.alternateSetting,
                             static_cast<std::uint8_t>(interface.endpoints.size()),
                             interface.interfaceClass, 0x00, 0x00, 0x00});
    for (const BulkEndpoint& endpoint : interface.endpoints) {
      body.insert(body.end(), {7, kEndpointType, endpoint.address, kBulk,
                               Low(endpoint.maxPacketSize), High(endpoint.maxPacketSize), 0});
    }
  }
  // Only alternate setting 0 is counted, so an interface listed with two alternate settings counts
  // once in bNumInterfaces.
  const auto interfaceCount = static_cast<std::uint8_t>(
      std::count_if(layout.interfaces.begin(), layout.interfaces.end(),
                    [](const Interface& interface) { return interface.alternateSetting == 0; }));
  // Example: one interface with two endpoints gives 9 + 9 + 2 × 7 = 32 bytes.
  const unsigned total = 9 + static_cast<unsigned>(body.size());
  const std::uint8_t header[9] = {9,
                                  kConfigurationType,
                                  Low(total),
                                  High(total),
                                  interfaceCount,
                                  1,     // bConfigurationValue
                                  0,     // no string
                                  0x80,  // bus powered
                                  static_cast<std::uint8_t>(layout.maxPowerMilliamps / 2)};
  std::vector<std::uint8_t> descriptor(total);
  std::copy(std::begin(header), std::end(header), descriptor.begin());
  std::copy(body.begin(), body.end(), descriptor.begin() + 9);
  return WithConfigurationFault(std::move(descriptor), layout.configurationFault);
}

std::vector<std::uint8_t> WithConfigurationFault(std::vector<std::uint8_t> configuration,
                                                 ConfigurationFault fault) {
  // Where the first interface with endpoints ends, and where the last
  // endpoint descriptor starts.
  std::size_t afterInterface = 0;
  std::size_t lastEndpoint = 0;
  // Walks the descriptors by their bLength from just past the header; a length below 2 ends the
  // walk, since it would never move forward.
  for (std::size_t at = 9; at + 1 < configuration.size() && configuration[at] >= 2;
       at += configuration[at]) {
    // Byte 4 of an interface descriptor is its endpoint count; afterInterface is where that
    // interface's first endpoint starts. In the 32-byte example the interface sits at 9, so
    // afterInterface is 18 and lastEndpoint is 25.
    if (configuration[at + 1] == kInterfaceType && afterInterface == 0 &&
        at + 4 < configuration.size() && configuration[at + 4] > 0) {
      afterInterface = at + configuration[at];
    } else if (configuration[at + 1] == kEndpointType) {
      lastEndpoint = at;
    }
  }
  std::size_t total = configuration.size();
  switch (fault) {
    case ConfigurationFault::kNone:
      return configuration;
    case ConfigurationFault::kEndsAfterInterface:
      // Example: 18 bytes, an interface that promises two endpoints and holds none.
      total = afterInterface;
      break;
    case ConfigurationFault::kEndsInsideEndpoint:
      // Example: 22 bytes, the first endpoint cut off after 4 of its 7 bytes.
      total = afterInterface + 4;
      break;
    case ConfigurationFault::kEndpointRunsPastTheEnd:
      // The size stays the same, but this endpoint now claims 32 bytes, more than remain after it.
      configuration[lastEndpoint] = 0x20;
      break;
    case ConfigurationFault::kEndsInsideHeader:
      total = 6;
      break;
  }
  if (total == 0 || total > configuration.size()) {
    return configuration;  // no interface names endpoints: nothing to cut
  }
  // Keeps at least four bytes so that the length field written next stays in range.
  configuration.resize(std::max<std::size_t>(total, 4));
  configuration[2] = Low(static_cast<unsigned>(total));
  configuration[3] = High(static_cast<unsigned>(total));
  return configuration;
}

std::optional<std::vector<std::uint8_t>> StringDescriptor(const DeviceLayout& layout,
                                                          std::uint8_t index) {
  if (index == 0) {
    // Index 0 lists the supported languages: a single language ID.
    return std::vector<std::uint8_t>{4, kStringType, Low(kLanguageEnglishUs),
                                     High(kLanguageEnglishUs)};
  }
  const std::string* text = index == kManufacturerIndex   ? &layout.manufacturer
                            : index == kProductIndex      ? &layout.product
                            : index == kSerialNumberIndex ? &layout.serialNumber
                                                          : nullptr;
  // An unknown index or an empty string gets no descriptor.
  if (text == nullptr || text->empty()) return std::nullopt;
  // UTF-16LE of ASCII text; a descriptor holds at most 126 characters.
  const std::size_t characters = std::min<std::size_t>(text->size(), 126);
  // Two bytes of header plus two per character: 126 characters make 254, which still fits in
  // bLength.
  std::vector<std::uint8_t> descriptor{static_cast<std::uint8_t>(2 + 2 * characters), kStringType};
  for (std::size_t i = 0; i < characters; ++i) {
    // Only the low 7 bits are kept, with a zero high byte, so each code unit is ASCII.
    descriptor.push_back(static_cast<std::uint8_t>((*text)[i]) & 0x7Fu);
    descriptor.push_back(0);
  }
  return descriptor;
}

// Two lowercase digits per byte, high nibble first: {0x12, 0xAB} becomes "12ab".
std::string HexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4u];
    text += kDigits[byte & 0x0Fu];
  }
  return text;
}

// Layout order decides: the first interface that lists the address wins, and nullptr means none
// does.
const Interface* InterfaceOfEndpoint(const DeviceLayout& layout, std::uint8_t address) {
  for (const Interface& interface : layout.interfaces) {
    for (const BulkEndpoint& endpoint : interface.endpoints) {
      if (endpoint.address == address) return &interface;
    }
  }
  return nullptr;
}

const BulkEndpoint* FindEndpoint(const DeviceLayout& layout, std::uint8_t address) {
  for (const Interface& interface : layout.interfaces) {
    for (const BulkEndpoint& endpoint : interface.endpoints) {
      if (endpoint.address == address) return &endpoint;
    }
  }
  return nullptr;
}

}  // namespace usbemu
