#pragma once

// What the main window's commands do, apart from drawing: "Open Serial Port",
// "Close Port", the data pump's tick, and closing the window. Each platform's
// window shows the outcome through WindowView and hands its events here.

#include <cstdint>
#include <string>

#include "app/bridge.h"
#include "app/com_port.h"
#include "app/data_pump.h"

namespace app {

inline constexpr std::uint32_t kCloseSettleMs = 200;

// The window, as the commands see it.
class WindowView {
 public:
  virtual void ShowStatus(const char* text) = 0;
  virtual void EnableOpen(bool enabled) = 0;
  virtual void EnableClose(bool enabled) = 0;
  // The four lists: port, baud rate, parity, data bits.
  virtual void EnableLists(bool enabled) = 0;
  // The settings of the lists' selected entries.
  virtual LineSettings ChosenSettings() = 0;
  // Closes the window (a close that had to wait for a command).
  virtual void CloseWindow() = 0;
  // Where terminals reach the run: the path of Lanternway's own port while a
  // run on it is open, for the port list's and the status line's tooltips;
  // empty when there is none.
  virtual void ShowTerminalPort(const std::string& path) = 0;

 protected:
  ~WindowView() = default;
};

class WindowCommands {
 public:
  WindowCommands(WindowView& view, RunPort& port) : view_(view), port_(port) {}

  // The window is shown for the first time: binds the USB driver library.
  void Shown();
  void OpenClicked();
  void CloseClicked();
  // One tick of the data pump; ends the run when the PC port went away, or
  // when a pipe of the probe keeps stalling. While the probe is away during a
  // run the status line says so, and "Open." again once it is taken back.
  void Tick();
  // The window is asked to close. False while a command runs: the close then
  // waits for it and comes through WindowView::CloseWindow. True once the
  // run, if any, is ended and the USB driver library released.
  bool CloseRequested();

  Bridge& TheBridge() { return bridge_; }

 private:
  // Ends the run as "Close Port" does and leaves `status` on the status line.
  void EndRun(const char* status);
  // A close of the window that arrived while a command was running, and so
  // waited for it, is carried out now.
  void FinishCommand();
  // The run's PC port went away: says so, and opens it again once its name
  // leads to a device again.
  void AwaitPort();
  // Keeps the status line of an open run in step with the probe's presence.
  void ShowProbePresence();
  // Where terminals reach a run on Lanternway's own port: in the window's
  // tooltips, and on standard output for whoever started the program.
  void ShowTerminalPort();
  // After an open that found no probe: when one is plugged in that the USB
  // driver library could not open, a message says why and what to do.
  void TellWhyTheProbeWasNotOpened();

  WindowView& view_;
  RunPort& port_;
  Bridge bridge_{port_};
  DataPump pump_;
  bool closed_ = false;
  // An open or close is running; the window may process messages meanwhile.
  bool busy_ = false;
  bool closeWaiting_ = false;
  // The status line shows kStatusProbeAway rather than kStatusOpen.
  bool probeAwayShown_ = false;
  // The run's PC port went away; it is tried again every kPortRetryUs.
  bool portLost_ = false;
  std::int64_t lastPortTry_ = 0;
  static constexpr std::int64_t kPortRetryUs = 250'000;
};

}  // namespace app
