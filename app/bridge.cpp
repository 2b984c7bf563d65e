/*
 * Turns the window's list selections into line settings, rounds a baud rate to one of the form
 * 115200 / n, and runs one bridging open or close against a BridgePort and the probe channel.
 * OpenBridge opens the probe channel first and only then configures and opens the PC port, leaving
 * the outcome in ProbeChannelOpened and PcPortOpened. A PC port that fails to open closes the
 * probe channel again. CloseBridge and FormClose close the PC port before the probe channel.
 */
#include "app/bridge.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "probe/probe_channel.h"
#include "support/text.h"
#include "usb/probe_link.h"

namespace app {

LineSettings SettingsFromSelections(int portIndex, int baudIndex, int parityIndex,
                                    int dataBitsIndex) {
  LineSettings settings;
  // Positions outside 0..7 are clamped: position 0 gives port 1, and position 9 gives port 8.
  settings.PortNumber = static_cast<std::uint16_t>(std::clamp(portIndex, 0, 7) + 1);
  settings.BaudRate = kBaudRates[std::clamp(baudIndex, 0, 7)];
  settings.ParityLetter = parityIndex == 1 ? 'E' : parityIndex == 2 ? 'O' : 'N';
  // Position 1 gives 9, which ComPort::SetDataBits ignores, keeping the port's setting.
  settings.DataBits = dataBitsIndex == 1 ? 9 : 8;
  return settings;
}

std::int32_t EffectiveBaud(std::int32_t baudRate) {
  const std::int32_t rate = std::clamp(baudRate, 1, kFastestBaud);
  // rint rounds a half to the even neighbour in the default rounding mode.
  const auto quotient = static_cast<std::int32_t>(std::rint(double{kFastestBaud} / rate));
  return kFastestBaud / std::max(quotient, 1);
}

ComParity ParityFor(char letter) {
  switch (support::UpCaseChar(letter)) {
    case 'E':
      return ComParity::Even;
    case 'M':
      return ComParity::Mark;
    case 'O':
      return ComParity::Odd;
    case 'S':
      return ComParity::Space;
    default:
      return ComParity::None;
  }
}

void Bridge::OpenBridge(const LineSettings& settings) {
  PcPortOpened = false;
  try {
    const std::int32_t baud = EffectiveBaud(settings.BaudRate);
    port_.SetOpen(false);
    PcPortOpened = false;
    ProbeChannelOpened = false;
    // The probe side opens first; if it fails, the PC port is never touched.
    if (!probe::OpenProbeChannel(baud, settings.ParityLetter, settings.DataBits)) {
      probe::CloseProbeChannel();
      return;
    }
    ProbeChannelOpened = true;
    port_.SetComNumber(settings.PortNumber);
    // The port opens at 9600; the real rate is set after the open, which re-programs an open
    // ComPort at once.
    port_.SetBaud(kPcPortOpeningBaud);
    port_.SetParity(ParityFor(settings.ParityLetter));
    port_.SetDataBits(settings.DataBits);
    port_.SetStopBits(settings.StopBits);
    port_.SetInSize(settings.InBufferSize);
    port_.SetOutSize(settings.OutBufferSize);
    if (settings.AssertRtsDtr) {
      port_.SetRTS(true);
      port_.SetDTR(true);
    }
    try {
      port_.SetOpen(true);
    } catch (const ComPortError&) {
      // Counts as not opened.
    }
    // Read back from the port, since SetOpen may have thrown or left it closed.
    PcPortOpened = port_.Open();
    port_.SetBaud(baud);
    if (!PcPortOpened) {
      probe::CloseProbeChannel();
    }
  } catch (const std::exception&) {
    // Ends the attempt silently; the window reports by the flags.
  }
}

void Bridge::CloseBridge() {
  PcPortOpened = false;
  port_.SetOpen(false);
  probe::CloseProbeChannel();
}

void Bridge::FormClose() {
  port_.SetOpen(false);
  probe::CloseProbeChannel();
  usb::UnbindDriverLibrary();
}

}  // namespace app
