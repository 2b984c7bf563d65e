// Watches for the probe designs with the libusb kit library until standard
// input closes, writing a line to standard output for each offer, and for each
// byte read a line to standard error with what KitUnopenedDevices tells. The kit tests
// run it as a user without root's rights, on their emulated bus.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "drivers/probe-model/probe_designs.h"
#include "usb/driver_library.h"

namespace {

std::int32_t OnAttach(KitDeviceHandle /*device*/, const KitDeviceInfo* info, void* /*userData*/) {
  std::printf("offered %04x:%04x interface %u\n", static_cast<unsigned>(info->vendorId),
              static_cast<unsigned>(info->productId), static_cast<unsigned>(info->interfaceNumber));
  std::fflush(stdout);
  return 0;
}

void OnDetach(KitDeviceHandle /*device*/, void* /*userData*/) {}

}  // namespace

int main() {
  if (!usb::LoadDriverLibrary(KIT_LIBUSB_PATH)) {
    std::fputs("watch_as_user: the kit library did not load\n", stderr);
    return 2;
  }
  std::vector<KitMatchEntry> table;
  for (const probemodel::ProbeDesign& design : probemodel::ProbeDesigns()) {
    table.push_back({design.vendorId, design.productId, {}});
  }
  const KitEventTable events{&OnAttach, &OnDetach, nullptr, nullptr};
  KitDriverHandle driver = 0;
  if (usb::WDU_Init(&driver, table.data(), static_cast<std::uint32_t>(table.size()), &events,
                    KIT_INIT_OPTIONS_DEFAULT) != KIT_SUCCESS) {
    std::fputs("watch_as_user: WDU_Init failed\n", stderr);
    return 3;
  }
  std::fputs("watch_as_user: watching\n", stderr);
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
    KitStatus reason = KIT_SUCCESS;
    const std::uint32_t count = usb::KitUnopenedDevices(driver, &reason);
    std::fprintf(stderr, "watch_as_user: unopened %u %08x\n", static_cast<unsigned>(count),
                 static_cast<unsigned>(reason));
  }
  usb::WDU_Uninit(driver);
  usb::UnloadDriverLibrary();
  return 0;
}
