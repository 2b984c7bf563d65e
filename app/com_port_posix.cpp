// The PC port on POSIX hosts: the tty a port's name resolves to, under the
// lock terminal programs take, or Lanternway's own pty pair; read and written
// without blocking, from the pump's ticks alone, so that the same port serves
// the window and the headless bridge.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/com_port.h"
#include "platform/own_port.h"
#include "platform/serial_device.h"
#include "support/text.h"

namespace app {
namespace {

speed_t SpeedFor(std::int32_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    default:
      return B0;
  }
}

tcflag_t SizeFor(std::uint16_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

std::string Reason() {
  return std::strerror(errno);
}

// Which link file a name is, so that one made anew under the same name is
// told apart; empty when the name is no link.
std::string LinkStamp(const std::string& name) {
  struct stat status {};
  if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    return {};
  }
  return std::to_string(status.st_ino) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

}  // namespace

class ComPort::Device {
 public:
  ~Device() { Close(); }

  bool IsOpen() const { return handle >= 0; }

  // The line as the component's settings give it. False, with errno, when the
  // device refuses it.
  bool Configure(const ComPort& port) {
    termios settings{};
    if (tcgetattr(handle, &settings) != 0) {
      return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    settings.c_cflag |= SizeFor(port.dataBits_);
    switch (port.parity_) {
      case ComParity::Even:
        settings.c_cflag |= PARENB;
        break;
      case ComParity::Odd:
        settings.c_cflag |= PARENB | PARODD;
        break;
      case ComParity::Mark:
        settings.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
      case ComParity::Space:
        settings.c_cflag |= PARENB | CMSPAR;
        break;
      case ComParity::None:
        break;
    }
    if (port.stopBits_ == 2) {
      settings.c_cflag |= CSTOPB;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read without data answers EAGAIN, and one that returns nothing means
    // the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = SpeedFor(port.baud_);
    if (speed == B0 || cfsetspeed(&settings, speed) != 0) {
      errno = EINVAL;
      return false;
    }
    return tcsetattr(handle, TCSANOW, &settings) == 0;
  }

  void SetLine(int bit, bool on) const {
    // A pty has no modem lines; it answers ENOTTY or EINVAL, which is fine.
    ioctl(handle, on ? TIOCMBIS : TIOCMBIC, &bit);
  }

  // Reads what the device holds, up to the buffer's size. False when the
  // device has gone (hung up, or the other end of a pair closed).
  bool Fill() {
    input.resize(inSize);
    ssize_t got = 0;
    do {
      got = read(handle, input.data(), input.size());
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      inputAt = 0;
      inputEnd = static_cast<std::size_t>(got);
      return true;
    }
    inputAt = inputEnd = 0;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Hands the transmit buffer to the device, as far as it takes it. False
  // when the device has gone.
  bool Flush() {
    std::size_t sent = 0;
    while (sent < output.size()) {
      const ssize_t wrote = write(handle, output.data() + sent, output.size() - sent);
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      output.clear();
      return false;
    }
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(sent));
    return true;
  }

  void Close() {
    if (handle >= 0 && !own.IsOpen()) {
      close(handle);
    }
    handle = -1;
    own.Close();
    lock.Release();
    inputAt = inputEnd = 0;
    output.clear();
  }

  int handle = -1;
  platform::SerialDeviceLock lock;  // held while a tty is open
  platform::OwnPort own;            // while Lanternway's own port is open
  bool terminalPresent = true;      // the own port's; a tty always counts as listened to
  std::size_t inSize = 4096;
  std::vector<std::uint8_t> input;
  std::size_t inputAt = 0;
  std::size_t inputEnd = 0;
  std::vector<std::uint8_t> output;
  int fillsLeft = kRefillsPerDrain + 1;
  // What the last open of a device found: whether it was a pty, and which
  // link (if any) named it.
  bool openedPty = false;
  std::string linkStamp;
};

ComPort::ComPort() : port_(std::make_unique<Device>()) {}

ComPort::~ComPort() = default;

bool ComPort::Open() const {
  return port_->IsOpen();
}

std::intptr_t ComPort::NativeHandle() const {
  return port_->handle;
}

const std::string& ComPort::TerminalPath() const {
  return port_->own.TerminalPath();
}

std::string ComPort::DevicePath(std::uint16_t comNumber) {
  const std::string name = "COM" + std::to_string(comNumber);
  for (const std::string& folder : {support::ProgramFolder(), platform::UserPortFolder()}) {
    // A link counts even when its device is missing (an adapter unplugged):
    // the open then fails, rather than quietly opening another port.
    std::error_code error;
    if (!folder.empty() && std::filesystem::symlink_status(folder + name, error).type() !=
                               std::filesystem::file_type::not_found) {
      return folder + name;
    }
  }
  std::string reason;
  const std::string folder = platform::OwnPortFolder(reason);
  return folder.empty() ? std::string() : folder + name;
}

bool ComPort::IsOwnPort(const std::string& path) {
  std::string reason;
  const std::string folder = platform::OwnPortFolder(reason);
  return !folder.empty() && path.starts_with(folder);
}

void ComPort::SetBaud(std::int32_t baud) {
  baud_ = baud;
  if (port_->IsOpen()) {
    port_->Configure(*this);
  }
}

void ComPort::SetRTS(bool on) {
  rts_ = on;
  if (port_->IsOpen()) {
    port_->SetLine(TIOCM_RTS, on);
  }
}

void ComPort::SetDTR(bool on) {
  dtr_ = on;
  if (port_->IsOpen()) {
    port_->SetLine(TIOCM_DTR, on);
  }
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
  if (device_.empty()) {
    std::string reason;
    platform::OwnPortFolder(reason);
    throw ComPortError("cannot make COM" + std::to_string(comNumber_) + ": " + reason);
  }
  OpenNamed();
}

void ComPort::OpenAgain() {
  if (port_->IsOpen() || device_.empty()) {
    return;
  }
  // A pty pair that went is gone for good, and its number goes to the next
  // pair anyone makes: a name that still leads there leads to someone else's
  // pair. Only a name made anew (socat linking the pair it made again) counts.
  if (port_->openedPty && LinkStamp(device_) == port_->linkStamp) {
    throw ComPortError("cannot open " + device_ + ": its pty pair is gone");
  }
  OpenNamed();
}

void ComPort::OpenNamed() {
  port_->inSize = inSize_ > 0 ? inSize_ : 1;
  port_->fillsLeft = kRefillsPerDrain + 1;
  if (IsOwnPort(device_)) {
    OpenOwnPort();
  } else {
    OpenDevice();
  }
  port_->SetLine(TIOCM_RTS, rts_);
  port_->SetLine(TIOCM_DTR, dtr_);
}

void ComPort::OpenOwnPort() {
  if (std::string reason; !port_->own.Make(device_, reason)) {
    throw ComPortError("cannot open " + device_ + ": " + reason);
  }
  port_->handle = port_->own.Master();
  port_->terminalPresent = port_->own.TerminalPresent();
  port_->openedPty = false;
}

void ComPort::OpenDevice() {
  // One device, one name: the lock and the exclusive open then hold however
  // the port was named.
  const std::string device = platform::SerialDeviceOf(device_);
  if (device.empty()) {
    throw ComPortError("cannot open " + device_ + ": no such device");
  }
  // The lock first: a device another program holds is not configured, not
  // even for the moment an open takes.
  if (std::string reason; !port_->lock.Take(device, reason)) {
    throw ComPortError("cannot open " + device_ + ": " + reason);
  }
  const int handle = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (handle < 0) {
    const std::string reason = Reason();
    port_->lock.Release();
    throw ComPortError("cannot open " + device_ + ": " + reason);
  }
  port_->handle = handle;
  port_->terminalPresent = true;
  port_->openedPty = device.starts_with("/dev/pts/");
  port_->linkStamp = LinkStamp(device_);
  // Nobody else may open the tty while the run has it, root aside; the lock
  // above holds against root too.
  ioctl(handle, TIOCEXCL);
  if (!isatty(handle)) {
    Close();
    throw ComPortError("cannot open " + device_ + ": not a serial port");
  }
  if (!port_->Configure(*this)) {
    const std::string reason = Reason();
    Close();
    throw ComPortError("cannot set " + device_ + " to " + std::to_string(baud_) + ": " + reason);
  }
}

void ComPort::Close() {
  port_->Close();
}

bool ComPort::CharReady() {
  RequireOpen("byte ready");
  if (port_->inputAt < port_->inputEnd) {
    return true;
  }
  // A few buffers' worth a tick at most: a terminal that writes faster than
  // the probe takes cannot hold the window's thread in one tick.
  if (port_->fillsLeft <= 0) {
    return false;
  }
  --port_->fillsLeft;
  if (!port_->Fill()) {
    Close();  // the device went away: the run sees the port closed
    return false;
  }
  return port_->inputAt < port_->inputEnd;
}

void ComPort::DrainDone() {
  if (!port_->IsOpen()) {
    return;
  }
  port_->fillsLeft = kRefillsPerDrain + 1;
  if (port_->own.IsOpen()) {
    const bool present = port_->own.TerminalPresent();
    if (!present) {
      port_->output.clear();  // nobody listens; what the target sent is gone
    }
    port_->terminalPresent = present;
  }
  if (!port_->output.empty() && !port_->Flush()) {
    Close();
  }
}

std::uint8_t ComPort::GetChar() {
  RequireOpen("read byte");
  if (port_->inputAt >= port_->inputEnd) {
    throw ComPortError("read byte: nothing received");
  }
  return port_->input[port_->inputAt++];
}

void ComPort::PutChar(std::uint8_t byte) {
  RequireOpen("write byte");
  if (WriteRoom() == 0) {
    throw ComPortError("write byte: transmit buffer full");
  }
  if (port_->terminalPresent) {
    port_->output.push_back(byte);
  }
}

std::span<const std::uint8_t> ComPort::Unread() const {
  return {port_->input.data() + port_->inputAt, port_->inputEnd - port_->inputAt};
}

void ComPort::Take(std::size_t count) {
  port_->inputAt += count;
}

void ComPort::Queue(const std::uint8_t* bytes, std::size_t count) {
  if (port_->terminalPresent) {
    port_->output.insert(port_->output.end(), bytes, bytes + count);
  }
}

std::size_t ComPort::WriteRoom() {
  if (!port_->IsOpen()) {
    return 0;
  }
  // A full buffer goes to the device now, as far as it takes it, the way a
  // driver's transmit queue keeps draining on its own.
  if (port_->output.size() >= outSize_ && !port_->Flush()) {
    Close();
    return 0;
  }
  const std::size_t pending = port_->output.size();
  return pending >= outSize_ ? 0 : outSize_ - pending;
}

}  // namespace app
