#pragma once

// A probe of one of the three designs on an emulated USB bus: the probe's
// channel firmware behind the serial-capture interface, the debug interface 0
// beside it (present, never answering), and the demo target on the far side of
// the firmware's UART. Scripts drive it with line commands: unplug, plug,
// status <byte>, status-reply off|on, lines off|on, echo off|on, send <file>,
// nak on|off, halt in|out, twin plug|unplug (the last three for tests of
// hostile probes), quit.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "drivers/probe-model/channel_firmware.h"
#include "drivers/probe-model/demo_target.h"
#include "drivers/probe-model/probe_designs.h"
#include "emulation/usbfs/usb_bus.h"

namespace usbprobe {

// Receives each event line; called from any of the probe's threads, one call at
// a time.
using Reporter = std::function<void(const std::string& line)>;

// The device a probe of `design` shows the host.
usbemu::DeviceLayout DeviceLayoutOf(const probemodel::ProbeDesign& design);

class EmulatedProbe {
 public:
  // Makes the bus (umockdev's test bed) with the probe not plugged in yet.
  EmulatedProbe(const probemodel::ProbeDesign& design, Reporter reporter);
  ~EmulatedProbe();
  EmulatedProbe(const EmulatedProbe&) = delete;
  EmulatedProbe& operator=(const EmulatedProbe&) = delete;

  // Plugs the probe in (at a new address each time) and powers its firmware
  // up; the status byte and whether status queries are answered stay as set.
  void Plug();
  // Lets programs of other users find the probe but not open it (test only):
  // see usbemu::UsbBus::AdmitOtherUsers.
  void AdmitOtherUsers() { bus_.AdmitOtherUsers(); }
  // Pulls it out: its transfers end, the host is told.
  void Unplug();
  // A mute twin beside it, for tests: a second device with the same ids and
  // descriptors that answers control requests and never completes a bulk
  // transfer (its OUT pipes NAK, its IN pipes have nothing). Plugged in after
  // the probe it comes at a later address; unplug and plug the probe to put it
  // behind the twin.
  void PlugTwin();
  void UnplugTwin();
  // The address it was last plugged in at; 0 before that.
  int address() const;

  enum class Outcome { kDone, kRejected, kQuit };
  // One line of the control channel. A line it does not understand is
  // reported and rejected, never more.
  Outcome Execute(std::string_view line);

  struct Traffic {
    std::uint64_t toTarget = 0;  // bytes of Data frames that reached the target
    std::uint64_t toHost = 0;    // bytes of the target's that IN packets carried
  };
  Traffic traffic() const;

 private:
  class Function;
  class MuteFunction;
  using Clock = probemodel::ChannelFirmware::Clock;

  void Report(const std::string& line);
  void PowerUp();  // with mutex_ held
  void RunTarget();
  // The target sends the bytes of a file (the UART paces them).
  bool Send(const std::string& path);

  const probemodel::ProbeDesign& design_;
  usbemu::DeviceLayout layout_;  // changed and plugged under plugMutex_
  Reporter reporter_;
  std::mutex reportMutex_;

  mutable std::mutex mutex_;  // the firmware, the target and the plugged device
  std::condition_variable targetWake_;
  std::unique_ptr<probemodel::ChannelFirmware> firmware_;
  probemodel::DemoTarget target_;
  std::uint8_t statusByte_ = probemodel::kHealthyStatus;
  bool statusReplies_ = true;
  bool echoes_ = true;       // the target echoes what reaches it
  bool printsLines_ = true;  // ... and prints a line a second
  std::shared_ptr<usbemu::UsbfsDevice> device_;
  int address_ = 0;
  Traffic traffic_;
  bool targetWoken_ = false;
  bool outRefused_ = false;  // the firmware NAKed an OUT packet since the UART last moved
  bool naksAll_ = false;     // every OUT packet is NAKed (the `nak` command)
  bool stopping_ = false;

  std::mutex plugMutex_;  // one plug or unplug at a time
  // Destroyed in this order: the bus (its devices stop calling the function),
  // then the function.
  std::unique_ptr<Function> function_;
  std::unique_ptr<MuteFunction> muteFunction_;
  usbemu::UsbBus bus_;
  std::shared_ptr<usbemu::UsbfsDevice> twin_;  // under plugMutex_
  std::thread targetThread_;
};

}  // namespace usbprobe
