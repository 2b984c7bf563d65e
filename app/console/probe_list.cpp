#include "app/console/probe_list.h"

#include <cstdio>

#include "app/window_texts.h"

namespace app::console {

std::string ProbeListText(const std::vector<usb::SurveyedProbe>& probes) {
  if (probes.empty()) {
    return "No probe found.\n";
  }
  std::string text;
  for (const usb::SurveyedProbe& probe : probes) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X",
                  static_cast<unsigned>(probe.candidate->vendorId & 0xFFFF),
                  static_cast<unsigned>(probe.candidate->productId & 0xFFFF));
    text += std::string(probe.candidate->name) + "  " + ids + "  serial " +
            (probe.serial.empty() ? std::string("unknown") : probe.serial) + "  ";
    // The same message the window gives after an open that found the probe
    // but could not open it.
    const char* advice = UnopenedProbeAdvice(probe.openable);
    if (advice == nullptr) {
      text += "can be opened\n";
    } else {
      text += "cannot be opened\n    " + std::string(advice) + "\n";
    }
  }
  return text;
}

}  // namespace app::console
