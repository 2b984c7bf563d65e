#include "recovery/hardware_reset.h"

#include <cstdint>
#include <cstring>

#include "recovery/debugger_library.h"
#include "support/message_dialog.h"
#include "support/text.h"
#include "usb/driver_library.h"
#include "usb/probe_candidate_table.h"
#include "usb/probe_link.h"

namespace recovery {
namespace {

bool DescriptionHas(std::int32_t port, const char* marker) {
  const char* description = TheDebuggerLibrary().get_port_descriptor(DEBUGGER_PORT_TYPE_USB, port);
  return description != nullptr && std::strstr(description, marker) != nullptr;
}

bool IsMarked(std::int32_t port) {
  for (const usb::ProbeCandidate& candidate : usb::kProbeCandidates) {
    if (DescriptionHas(port, candidate.marker)) {  // each test fetches the description anew
      return true;
    }
  }
  return false;
}

// Opens and resets the first marked port; true when one was reset.
bool ResetFirstMarkedPort() {
  DebuggerLibrary& library = TheDebuggerLibrary();
  library.reenumerate_all_port_types();
  if (library.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB) == 0) {
    return false;
  }
  const std::uint32_t count = library.get_enumerated_number_of_ports(DEBUGGER_PORT_TYPE_USB) & 0xFF;
  for (std::int32_t port = 1; port <= static_cast<std::int32_t>(count); ++port) {
    if (!IsMarked(port) || library.open_port(DEBUGGER_PORT_TYPE_USB, port) == 0) {
      continue;
    }
    library.reset_hardware_interface();
    library.close_port();
    return true;
  }
  return false;
}

}  // namespace

bool ResetProbeHardware(bool showNotice, const std::string& noticeText) {
  usb::UnbindDriverLibrary();
  // The library is looked for beside the program only; without a program
  // folder there is nothing to load.
  const std::string folder = support::ProgramFolder();
  if (!folder.empty() && Do_Load_Library(folder + kDebuggerLibraryName) && ResetFirstMarkedPort()) {
    Do_Unload_Library();
    usb::BindDriverLibrary();
    if (showNotice) {
      support::GuardedMessageDlg(support::CutText(noticeText), platform::DialogKind::kInformation,
                                 platform::kButtonOk, 0);
    }
    return true;
  }
  // A library that loaded stays loaded until the next load releases it.
  usb::BindDriverLibrary();
  return false;
}

}  // namespace recovery
