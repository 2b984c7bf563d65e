#include "probe/probe_channel.h"

#include <array>

#include "platform/pending_messages.h"
#include "platform/sleep.h"
#include "probe/channel_protocol.h"
#include "probe/pipe_transfer.h"
#include "probe/receive_thread.h"
#include "recovery/hardware_reset.h"
#include "support/clock.h"
#include "support/message_dialog.h"
#include "usb/probe_candidates.h"
#include "usb/probe_link.h"

namespace probe {
namespace {

std::int32_t PacketSize() {
  return usb::CurrentProfile().packetSize.load();
}

bool Write(const Frame& frame) {
  return WriteFrame(frame.data(), PacketSize());
}

// Reads and discards the replies that are still queued from before.
void DrainReplies() {
  std::array<std::uint8_t, kMaxPacketSize> reply{};
  std::int32_t length = 0;
  const std::int64_t start = support::ClockMicroseconds();
  while (ReadReply(reply, length, kDrainReadTimeoutMs) &&
         support::ClockElapsed(start, support::ClockMicroseconds()) < kDrainLimitUs) {
  }
}

bool StatusIsUsable(Frame& frame) {
  PutCommand(frame, Command::StatusQuery);
  Write(frame);
  std::array<std::uint8_t, kMaxPacketSize> reply{};
  std::int32_t length = 0;
  return ReadReply(reply, length, kStatusReadTimeoutMs) && length >= 1 && StatusReplyOk(reply[0]);
}

// Sets the open probe's line, stops it, drains what it still had to say and
// asks its firmware whether it offers the channel.
bool ChannelAnswers(Frame& frame, std::int32_t baud, std::uint8_t lineFlags) {
  PutSetLine(frame, BaudDivisor(baud), lineFlags);
  Write(frame);
  PutCommand(frame, Command::Stop);
  Write(frame);
  DrainReplies();
  return StatusIsUsable(frame);
}

}  // namespace

bool OpenProbeChannel(std::int32_t baud, char parity, std::uint16_t dataBits) {
  const std::uint8_t lineFlags = LineFlagsFor(parity, dataBits);
  ReceiveContext& context = TheReceiveContext();
  if (context.threadHandle != nullptr) {
    CloseProbeChannel();
  }
  // The frames of the open go out as they are, to whichever probe is found.
  ForgetLine();
  ClearProbeAway();
  ClearChannelFault();
  // One buffer for every frame of this open: Stop and StatusQuery carry the
  // SetLine arguments before them.
  Frame frame{};
  bool result = false;
  bool configure = false;
  if (usb::OpenProbe()) {
    result = true;
    configure = true;
    bool usable = ChannelAnswers(frame, baud, lineFlags);
    // A device with the same ids beside it may be the board that answers (the
    // first may be dead on its bulk pipes): every one is asked before any
    // reset, which would otherwise take the channel's failure for old firmware
    // and could reset the healthy board. The reset cannot be aimed at the
    // device that failed: the debugger library's ports carry a description
    // only, and the kit tells nothing of a device's place on the bus to match.
    for (int tried = 1; !usable && tried < kMostDevicesTried && usb::OpenNextProbe(); ++tried) {
      usable = ChannelAnswers(frame, baud, lineFlags);
    }
    if (!usable) {
      if (usb::CurrentDesign().load() != usb::ProbeDesign::MakerProbe) {
        return false;
      }
      usb::CloseProbe();
      ChannelOpen().store(false);
      if (!recovery::ResetProbeHardware(false, "")) {
        support::GuardedMessageDlg(kFirmwareUpdateText, platform::DialogKind::kInformation,
                                   platform::kButtonOk, 0);
        recovery::ResetProbeHardware(false, "");
      }
      usb::OpenProbe();
    }
  } else {
    CloseProbeChannel();
    if (recovery::ResetProbeHardware(true, kReplugNoticeText) && usb::OpenProbe()) {
      result = true;
      configure = true;
    }
  }
  if (configure) {
    // The profile open now may be another one, with another clock.
    PutSetLine(frame, BaudDivisor(baud), lineFlags);
    if (Write(frame)) {
      // A probe that comes back during the run gets this frame again.
      KeepLine(frame.data(), PacketSize(), usb::TheProbeLink().context.deviceHandle.load());
      const usb::ProbeDeviceProfile& profile = usb::CurrentProfile();
      context.inPipe.store(static_cast<std::uint32_t>(profile.inPipe.load()));
      context.packetSize.store(profile.packetSize.load());
      StartReceiveThread(context);
    } else {
      result = false;
    }
  }
  ChannelOpen().store(result);
  return result;
}

bool ChangeProbeLine(std::int32_t baud, char parity, std::uint16_t dataBits,
                     std::uint32_t timeoutMs) {
  if (!ChannelOpen().load()) {
    return false;
  }
  Frame frame{};
  PutSetLine(frame, BaudDivisor(baud), LineFlagsFor(parity, dataBits));
  // Kept for no device yet, so that every device gets it until a write of it
  // succeeds; the write of the kept frame itself is what marks it sent.
  KeepLine(frame.data(), PacketSize(), 0);
  if (ProbeAway() || ChannelFault() || usb::TheProbeLink().context.deviceHandle.load() == 0) {
    return false;
  }
  return RestoreLine(timeoutMs) == KIT_SUCCESS;
}

void CloseProbeChannel() {
  // A probe that comes back now gets only the close's Stop frame.
  ForgetLine();
  platform::SleepMs(kClosePauseMs);
  platform::ProcessPendingMessages();
  platform::SleepMs(kClosePauseMs);
  StopReceiveThread(TheReceiveContext());
  // A probe known to be gone gets no Stop frame: it would only wait out the
  // write deadline.
  if (ChannelOpen().load() && !ProbeAway()) {
    Frame stop{};
    PutCommand(stop, Command::Stop);
    Write(stop);
  }
  usb::CloseProbe();
  ChannelOpen().store(false);
  ClearProbeAway();
  ClearChannelFault();
}

}  // namespace probe
