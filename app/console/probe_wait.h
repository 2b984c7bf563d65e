#pragma once

// --wait: an open that found no probe is tried again every second or so until
// the probe's channel opens, or an ending signal ends the wait. The status
// texts and messages of the tries are what the first open said already, so
// while the wait goes on each distinct text is shown once: the console says
// "Waiting for the probe..." once and then nothing until the probe is there
// (or something new is to be said about it).

#include "app/console/event_loop.h"
#include "app/window_commands.h"

namespace app::console {

inline constexpr auto kProbeRetryInterval = std::chrono::seconds(1);

// Whether the console shows status `text` now: always, but during a wait not
// a text shown already since it began.
bool StatusToShow(const char* text);

// Opens as "Open Serial Port" does and, while that finds no probe, again
// every kProbeRetryInterval, until the probe's channel opened (kTickStopped;
// the PC port may still have failed), an ending signal arrived (kSignal, also
// one that arrived during an open), or the loop failed (kFailed).
EventLoop::End OpenOnceTheProbeIsThere(EventLoop& loop, WindowCommands& commands);

}  // namespace app::console
