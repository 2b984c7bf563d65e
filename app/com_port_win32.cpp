// The PC port on Windows: the COM device \\.\COMn, opened without sharing, so
// a port another program has open does not open. Reads and writes do not
// wait: reads return what the driver holds at once, and output is handed to
// the driver only as far as its queue has room.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "app/com_port.h"

namespace app {
namespace {

std::string LastErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

BYTE DcbParity(ComParity parity) {
  switch (parity) {
    case ComParity::Even:
      return EVENPARITY;
    case ComParity::Odd:
      return ODDPARITY;
    case ComParity::Mark:
      return MARKPARITY;
    case ComParity::Space:
      return SPACEPARITY;
    case ComParity::None:
      break;
  }
  return NOPARITY;
}

}  // namespace

class ComPort::Device {
 public:
  ~Device() { Close(); }

  bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }

  void Close() {
    if (IsOpen()) {
      CloseHandle(handle);
    }
    handle = INVALID_HANDLE_VALUE;
    input.clear();
    next = 0;
    output.clear();
    fillsLeft = kRefillsPerDrain + 1;
  }

  // Hands waiting output to the driver, as far as its queue has room. A
  // device that refuses (unplugged) closes the port.
  void Flush(std::size_t queueSize) {
    if (!IsOpen() || output.empty()) return;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status)) {
      Close();
      return;
    }
    const std::size_t room = status.cbOutQue >= queueSize ? 0 : queueSize - status.cbOutQue;
    const DWORD count = static_cast<DWORD>(std::min(room, output.size()));
    if (count == 0) return;
    DWORD written = 0;
    if (!WriteFile(handle, output.data(), count, &written, nullptr)) {
      Close();
      return;
    }
    output.erase(output.begin(), output.begin() + written);
  }

  // Reads what the driver holds, up to `capacity` bytes, into an empty
  // buffer.
  void Fill(std::size_t capacity) {
    input.resize(capacity);
    next = 0;
    DWORD got = 0;
    if (!ReadFile(handle, input.data(), static_cast<DWORD>(capacity), &got, nullptr)) {
      Close();
      return;
    }
    input.resize(got);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::uint8_t> input;  // received, from `next` on
  std::size_t next = 0;
  std::vector<std::uint8_t> output;      // written, not yet with the driver
  int fillsLeft = kRefillsPerDrain + 1;  // until the pump's drain is done
};

ComPort::ComPort() : port_(std::make_unique<Device>()) {}

ComPort::~ComPort() = default;

std::string ComPort::DevicePath(std::uint16_t comNumber) {
  return "\\\\.\\COM" + std::to_string(comNumber);
}

bool ComPort::Open() const {
  return port_->IsOpen();
}

const std::string& ComPort::TerminalPath() const {
  static const std::string kNone;  // Windows has no port of Lanternway's own
  return kNone;
}

std::intptr_t ComPort::NativeHandle() const {
  return port_->IsOpen() ? reinterpret_cast<std::intptr_t>(port_->handle) : -1;
}

namespace {

// Applies the stored settings to an open port's line; false when the driver
// refuses them.
bool ProgramLine(HANDLE handle, std::int32_t baud, ComParity parity, std::uint16_t dataBits,
                 std::uint16_t stopBits, bool rts, bool dtr) {
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(handle, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = static_cast<BYTE>(dataBits);
  dcb.Parity = DcbParity(parity);
  dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = parity == ComParity::None ? FALSE : TRUE;
  // No flow control of any kind, and nothing the driver does on its own.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  return SetCommState(handle, &dcb) != 0;
}

}  // namespace

void ComPort::SetBaud(std::int32_t baud) {
  baud_ = baud;
  if (port_->IsOpen()) {
    ProgramLine(port_->handle, baud_, parity_, dataBits_, stopBits_, rts_, dtr_);
  }
}

void ComPort::SetRTS(bool on) {
  rts_ = on;
  if (port_->IsOpen()) {
    EscapeCommFunction(port_->handle, on ? SETRTS : CLRRTS);
  }
}

void ComPort::SetDTR(bool on) {
  dtr_ = on;
  if (port_->IsOpen()) {
    EscapeCommFunction(port_->handle, on ? SETDTR : CLRDTR);
  }
}

// \\.\COMn names the same port each time.
void ComPort::OpenAgain() {
  SetOpen(true);
}

void ComPort::SetOpen(bool open) {
  if (!open) {
    Close();
    return;
  }
  if (port_->IsOpen()) {
    return;
  }
  device_ = namedPath_.empty() ? DevicePath(comNumber_) : namedPath_;
  // No sharing: a port another program has open is refused here.
  HANDLE handle = CreateFileA(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw ComPortError("cannot open " + device_ + ": " + LastErrorText(GetLastError()));
  }
  SetupComm(handle, inSize_, outSize_);
  // Reads return at once with what the driver holds. Writes are sized to the
  // room the driver reports in its queue; where it cannot tell (a pty under
  // wine reports none in use), a full queue ends the write after a millisecond
  // with what it took.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.WriteTotalTimeoutConstant = 1;
  if (!ProgramLine(handle, baud_, parity_, dataBits_, stopBits_, rts_, dtr_) ||
      !SetCommTimeouts(handle, &timeouts)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    throw ComPortError("cannot set " + device_ + " to " + std::to_string(baud_) + ": " +
                       LastErrorText(error));
  }
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  port_->Close();
  port_->handle = handle;
}

void ComPort::Close() {
  port_->Close();
}

bool ComPort::CharReady() {
  RequireOpen("byte ready");
  if (port_->next < port_->input.size()) {
    return true;
  }
  // What the pump wrote this tick goes out before it looks for input.
  port_->Flush(outSize_);
  // A few buffers a tick, so that a terminal writing faster than the probe
  // takes cannot hold the window's thread; the rest waits in the driver.
  if (port_->fillsLeft == 0 || !port_->IsOpen()) {
    return false;
  }
  --port_->fillsLeft;
  port_->Fill(inSize_);
  return port_->IsOpen() && port_->next < port_->input.size();
}

void ComPort::DrainDone() {
  port_->fillsLeft = kRefillsPerDrain + 1;
}

std::uint8_t ComPort::GetChar() {
  RequireOpen("read byte");
  if (port_->next >= port_->input.size() && !CharReady()) {
    throw ComPortError("read byte: nothing received");
  }
  return port_->input[port_->next++];
}

void ComPort::PutChar(std::uint8_t byte) {
  RequireOpen("write byte");
  if (WriteRoom() == 0) {
    throw ComPortError("write byte: transmit buffer full");
  }
  port_->output.push_back(byte);
}

std::span<const std::uint8_t> ComPort::Unread() const {
  return {port_->input.data() + port_->next, port_->input.size() - port_->next};
}

void ComPort::Take(std::size_t count) {
  port_->next += count;
}

void ComPort::Queue(const std::uint8_t* bytes, std::size_t count) {
  port_->output.insert(port_->output.end(), bytes, bytes + count);
}

std::size_t ComPort::WriteRoom() {
  if (!port_->IsOpen()) {
    return 0;
  }
  if (port_->output.size() >= outSize_) {
    port_->Flush(outSize_);
  }
  return port_->output.size() >= outSize_ ? 0 : outSize_ - port_->output.size();
}

}  // namespace app
