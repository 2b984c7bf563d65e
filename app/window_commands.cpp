#include "app/window_commands.h"

#include <cstdio>

#include "app/data_pump.h"
#include "app/window_texts.h"
#include "platform/pending_messages.h"
#include "platform/sleep.h"
#include "probe/channel_protocol.h"
#include "support/clock.h"
#include "support/message_dialog.h"
#include "usb/driver_library.h"
#include "usb/probe_link.h"

namespace app {

void WindowCommands::Shown() {
  usb::BindDriverLibrary();
}

void WindowCommands::OpenClicked() {
  if (busy_) return;
  busy_ = true;
  view_.EnableOpen(false);
  view_.ShowStatus(kStatusOpening);
  platform::ProcessPendingMessages();

  bridge_.OpenBridge(view_.ChosenSettings());

  if (bridge_.PcPortOpened) {
    view_.ShowStatus(kStatusOpen);
    probeAwayShown_ = false;
    view_.EnableClose(true);
    view_.EnableLists(false);
    ShowTerminalPort();
  } else {
    view_.EnableOpen(true);
    view_.ShowStatus(bridge_.ProbeChannelOpened ? kStatusPortFailed : kStatusProbeFailed);
    if (!bridge_.ProbeChannelOpened) {
      TellWhyTheProbeWasNotOpened();
    }
  }
  FinishCommand();
}

void WindowCommands::ShowTerminalPort() {
  if (port_.TerminalPath().empty()) {
    return;  // a port of the user's: they know where it is
  }
  // The link, not the pair's device: its path stays the same from run to run.
  view_.ShowTerminalPort(port_.DeviceName());
  std::printf("Terminal port: %s\n", port_.DeviceName().c_str());
  std::fflush(stdout);
}

void WindowCommands::TellWhyTheProbeWasNotOpened() {
  if (const char* advice = UnopenedProbeAdvice(usb::TheProbeLink().unopenedReason.load())) {
    support::GuardedMessageDlg(advice, platform::DialogKind::kWarning, platform::kButtonOk, 0);
  }
}

void WindowCommands::CloseClicked() {
  if (busy_) return;
  EndRun("");
}

void WindowCommands::Tick() {
  // A probe re-plugged during the run starts at its power-on line settings;
  // it gets the run's again before it carries anything either way.
  pump_.Tick(port_, probe::SendProbeData, probe::RestoreProbeLine);
  // The port closes by itself only when its device goes away (an adapter
  // pulled out): the window says so rather than "Open." with nothing flowing,
  // and the run waits for the port to come back under its name, with the
  // probe side open and what the target sends dropped meanwhile.
  if (bridge_.PcPortOpened && !port_.Open() && !busy_) {
    AwaitPort();
  }
  // Likewise a probe pipe that halts again each time its halt is cleared.
  if (bridge_.PcPortOpened && probe::ChannelFault() && !busy_) {
    EndRun(kStatusProbeStalled);
  }
  ShowProbePresence();
}

void WindowCommands::AwaitPort() {
  const std::int64_t now = support::ClockMicroseconds();
  if (!portLost_) {
    portLost_ = true;
    lastPortTry_ = now;
    view_.ShowStatus(kStatusPortLost);
    view_.ShowTerminalPort("");
    return;
  }
  if (support::ClockElapsed(lastPortTry_, now) < kPortRetryUs) {
    return;
  }
  lastPortTry_ = now;
  try {
    port_.OpenAgain();
  } catch (const ComPortError&) {
    return;  // not back yet
  }
  portLost_ = false;
  probeAwayShown_ = usb::TheProbeLink().context.deviceHandle.load() == 0;
  view_.ShowStatus(probeAwayShown_ ? kStatusProbeAway : kStatusOpen);
  ShowTerminalPort();
}

void WindowCommands::ShowProbePresence() {
  if (!bridge_.PcPortOpened || busy_ || portLost_) return;
  // The kit's callback thread clears the link's handle when the probe goes
  // and sets it when the re-plugged probe is taken; one load a tick, and the
  // label is touched only when that changes.
  const bool away = usb::TheProbeLink().context.deviceHandle.load() == 0;
  if (away != probeAwayShown_) {
    probeAwayShown_ = away;
    view_.ShowStatus(away ? kStatusProbeAway : kStatusOpen);
  }
}

bool WindowCommands::CloseRequested() {
  // An open or close lets the window process messages while it runs (a close
  // pause, a message box). Closing the window there would end the run under
  // the running command, which would then carry on: bind the library again,
  // start a receive thread that nothing stops. The close waits for the
  // command instead, then closes what it opened.
  if (busy_) {
    closeWaiting_ = true;
    return false;
  }
  if (!closed_) {
    closed_ = true;
    bridge_.FormClose();
  }
  return true;
}

void WindowCommands::EndRun(const char* status) {
  busy_ = true;
  bridge_.CloseBridge();
  platform::SleepMs(kCloseSettleMs);
  view_.EnableOpen(true);
  view_.EnableClose(false);
  view_.EnableLists(true);
  view_.ShowStatus(status);
  view_.ShowTerminalPort("");
  probeAwayShown_ = false;
  portLost_ = false;
  FinishCommand();
}

void WindowCommands::FinishCommand() {
  busy_ = false;
  if (closeWaiting_) {
    closeWaiting_ = false;
    view_.CloseWindow();
  }
}

}  // namespace app
