// The PC port on Linux: QSerialPort on the device the port's name resolves to,
// under the lock terminal programs take.
#include <QSerialPort>
#include <QSocketNotifier>
#include <filesystem>

#include "app/com_port.h"

#include "platform/serial_device.h"
#include "support/text.h"

namespace app {
namespace {

QSerialPort::Parity QtParity(ComParity parity) {
  switch (parity) {
    case ComParity::Even:
      return QSerialPort::EvenParity;
    case ComParity::Odd:
      return QSerialPort::OddParity;
    case ComParity::Mark:
      return QSerialPort::MarkParity;
    case ComParity::Space:
      return QSerialPort::SpaceParity;
    case ComParity::None:
      break;
  }
  return QSerialPort::NoParity;
}

}  // namespace

class ComPort::Device {
 public:
  Device() {
    QObject::connect(&port, &QSerialPort::errorOccurred, &port,
                     [this](QSerialPort::SerialPortError error) { OnError(error); });
    hangUp.setEnabled(false);
    QObject::connect(&hangUp, &QSocketNotifier::activated, &port, [this] { OnHangUp(); });
    // A read from the event loop starts a new allowance of refills.
    QObject::connect(&port, &QSerialPort::readyRead, &port, [this] {
      if (!refilling) {
        refillsLeft = kRefillsPerDrain;
      }
    });
  }

  // Starts watching the freshly opened device for a hang-up.
  void Watch() {
    hangUp.setSocket(port.handle());
    hangUp.setEnabled(true);
  }

  void Close() {
    hangUp.setEnabled(false);
    port.close();
    lock.Release();
  }

  platform::SerialDeviceLock lock;  // held while the port is open
  QSerialPort port;
  int refillsLeft = kRefillsPerDrain;
  bool refilling = false;
  bool emptied = false;  // the last GetChar took the buffer's last byte

 private:
  void OnError(QSerialPort::SerialPortError error);
  void OnHangUp();

  // A tty that hangs up (adapter unplugged, the other end of a pty pair
  // closed) reads as end of file, which QSerialPort takes for "nothing yet"
  // and asks again at once, for ever: a port that goes while the line is
  // quiet would never fail a write to tell. The event loop reports the hang-up
  // itself as an error condition on the device, which this watches for.
  QSocketNotifier hangUp{QSocketNotifier::Exception};
};

ComPort::ComPort() : port_(std::make_unique<Device>()) {}

ComPort::~ComPort() = default;

bool ComPort::Open() const {
  return port_->port.isOpen();
}

std::intptr_t ComPort::NativeHandle() const {
  return port_->port.isOpen() ? static_cast<std::intptr_t>(port_->port.handle()) : -1;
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
  return "/dev/ttyS" + std::to_string(comNumber > 0 ? comNumber - 1 : 0);
}

void ComPort::SetBaud(std::int32_t baud) {
  baud_ = baud;
  if (port_->port.isOpen()) {
    port_->port.setBaudRate(baud);
  }
}

void ComPort::SetRTS(bool on) {
  rts_ = on;
  if (port_->port.isOpen()) {
    port_->port.setRequestToSend(on);
  }
}

void ComPort::SetDTR(bool on) {
  dtr_ = on;
  if (port_->port.isOpen()) {
    port_->port.setDataTerminalReady(on);
  }
}

void ComPort::SetOpen(bool open) {
  if (!open) {
    Close();
    return;
  }
  if (port_->port.isOpen()) {
    return;
  }
  device_ = DevicePath(comNumber_);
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
  port_->port.setPortName(QString::fromStdString(device));
  port_->port.setBaudRate(baud_);
  port_->port.setParity(QtParity(parity_));
  port_->port.setDataBits(static_cast<QSerialPort::DataBits>(dataBits_));
  port_->port.setStopBits(stopBits_ == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  port_->port.setFlowControl(QSerialPort::NoFlowControl);
  port_->port.setReadBufferSize(inSize_);
  port_->refillsLeft = kRefillsPerDrain;
  port_->emptied = false;
  if (!port_->port.open(QIODevice::ReadWrite)) {
    port_->lock.Release();
    throw ComPortError("cannot open " + device_ + ": " + port_->port.errorString().toStdString());
  }
  // A pty or adapter may refuse a setting that the open did not check.
  if (port_->port.baudRate() != baud_ && !port_->port.setBaudRate(baud_)) {
    const std::string reason = port_->port.errorString().toStdString();
    Close();
    throw ComPortError("cannot set " + device_ + " to " + std::to_string(baud_) + ": " + reason);
  }
  port_->port.setRequestToSend(rts_);
  port_->port.setDataTerminalReady(dtr_);
  port_->Watch();
}

void ComPort::Close() {
  port_->Close();
}

bool ComPort::CharReady() {
  RequireOpen("byte ready");
  if (port_->port.bytesAvailable() > 0) {
    return true;
  }
  // QSerialPort reads the device only from the event loop, and no more than
  // InSize bytes at a time; what arrived since waits in the device's queue.
  // A drain takes it from there as well, but only a few buffers' worth between
  // two turns of the event loop, so a terminal that writes faster than the
  // probe takes cannot hold the window's thread in one tick.
  // Only a drain that emptied the buffer asks, so an idle tick makes no
  // system call.
  const bool emptied = port_->emptied;
  port_->emptied = false;
  if (emptied && port_->refillsLeft > 0 && platform::SerialInputQueued(port_->port.handle()) > 0) {
    --port_->refillsLeft;
    port_->refilling = true;
    port_->port.waitForReadyRead(0);
    port_->refilling = false;
    return port_->port.isOpen() && port_->port.bytesAvailable() > 0;
  }
  return false;
}

// The event loop's reads start each new allowance of refills.
void ComPort::DrainDone() {}

std::uint8_t ComPort::GetChar() {
  RequireOpen("read byte");
  char byte = 0;
  if (!port_->port.getChar(&byte)) {
    throw ComPortError("read byte: nothing received");
  }
  port_->emptied = port_->port.bytesAvailable() == 0;
  return static_cast<std::uint8_t>(byte);
}

void ComPort::PutChar(std::uint8_t byte) {
  RequireOpen("write byte");
  if (WriteRoom() == 0) {
    throw ComPortError("write byte: transmit buffer full");
  }
  const char c = static_cast<char>(byte);
  if (port_->port.write(&c, 1) != 1) {
    throw ComPortError("write byte: " + port_->port.errorString().toStdString());
  }
}

std::size_t ComPort::WriteRoom() {
  if (!port_->port.isOpen()) {
    return 0;
  }
  // QSerialPort hands its buffer to the device only from the event loop. A
  // full buffer goes now, as far as the device takes it, the way a driver's
  // transmit queue keeps draining on its own.
  if (port_->port.bytesToWrite() >= outSize_ && platform::SerialTakesOutput(port_->port.handle())) {
    port_->port.flush();
  }
  const qint64 pending = port_->port.bytesToWrite();
  return pending >= outSize_ ? 0 : static_cast<std::size_t>(outSize_ - pending);
}

void ComPort::Device::OnHangUp() {
  if (!port.isOpen()) {
    return;
  }
  if (platform::SerialDeviceGone(port.handle())) {
    Close();
    return;
  }
  // Urgent data on a device that has not gone (no serial port has any): not
  // ours to read, and asked about again at once for as long as it waits.
  hangUp.setEnabled(false);
}

void ComPort::Device::OnError(QSerialPort::SerialPortError error) {
  if (error != QSerialPort::ResourceError || !port.isOpen()) {
    return;
  }
  // The device went away (adapter unplugged, the pty's other end closed): the
  // port closes, so the pump stops using it and the run ends.
  if (platform::SerialDeviceGone(port.handle())) {
    Close();
    return;
  }
  // A read from the event loop that found nothing is reported the same way:
  // a refill in CharReady took the bytes the loop had been told of. The port
  // stays open, but QSerialPort stops watching the device until a read finds
  // its buffer empty; this one does.
  port.clearError();
  if (port.bytesAvailable() == 0) {
    char none = 0;
    port.peek(&none, 1);
  }
}

}  // namespace app
