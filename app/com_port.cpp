#include "app/com_port.h"

namespace app {

void ComPort::SetDataBits(std::uint16_t dataBits) {
  if (dataBits >= 5 && dataBits <= 8) {
    dataBits_ = dataBits;
  }
}

void ComPort::SetStopBits(std::uint16_t stopBits) {
  if (stopBits == 1 || stopBits == 2) {
    stopBits_ = stopBits;
  }
}

void ComPort::RequireOpen(const char* operation) const {
  if (!Open()) {
    throw ComPortError(std::string(operation) + " on a closed port");
  }
}

}  // namespace app
