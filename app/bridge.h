#pragma once

// One bridging run: opened probe side first and PC port second, closed in the
// opposite order.

#include <cstdint>

#include "app/com_port.h"

namespace app {

struct LineSettings {
  std::uint16_t PortNumber = 8;
  std::int32_t BaudRate = 115200;
  char ParityLetter = 'N';
  std::uint16_t DataBits = 8;
  std::uint16_t StopBits = 1;
  std::uint16_t InBufferSize = 1024;
  std::uint16_t OutBufferSize = 1024;
  bool AssertRtsDtr = true;
};

inline constexpr std::int32_t kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr std::int32_t kFastestBaud = 115200;
inline constexpr std::int32_t kPcPortOpeningBaud = 9600;

// The settings for the positions of the selected entries of the port, baud,
// parity and data-bits lists.
LineSettings SettingsFromSelections(int portIndex, int baudIndex, int parityIndex,
                                    int dataBitsIndex);

// The nearest rate of the form 115200 / n (n rounded half to even); rates
// above 115200 count as 115200.
std::int32_t EffectiveBaud(std::int32_t baudRate);

// The component's parity for a parity letter, without regard to case.
ComParity ParityFor(char letter);

class Bridge {
 public:
  explicit Bridge(BridgePort& port) : port_(port) {}

  // Opens one run; the outcome is left in the two flags.
  void OpenBridge(const LineSettings& settings);
  // Ends the run: the PC port first, then the probe channel.
  void CloseBridge();
  // The window is closing: ends whatever is open and releases the USB driver
  // library.
  void FormClose();

  bool ProbeChannelOpened = false;
  bool PcPortOpened = false;

 private:
  BridgePort& port_;
};

}  // namespace app
