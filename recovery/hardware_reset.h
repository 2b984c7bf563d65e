#pragma once

#include <string>

namespace recovery {

// Hands the probe to the debugger library and resets its hardware interface,
// which refreshes its firmware: the first port of type 3 whose description
// carries a candidate's marker (case counts; tested in the candidates' order)
// and that opens is reset. The USB driver library is released
// first and bound again before returning, whatever the result. After a
// successful reset `noticeText` is shown when `showNotice` is set.
bool ResetProbeHardware(bool showNotice, const std::string& noticeText);

}  // namespace recovery
