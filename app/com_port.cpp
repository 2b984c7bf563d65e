#include "app/com_port.h"

#include <filesystem>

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

ComPort::ComPort(QObject* parent) : QObject(parent) {
  connect(&port_, &QSerialPort::errorOccurred, this, &ComPort::OnError);
  // A read from the event loop starts a new allowance of refills.
  connect(&port_, &QSerialPort::readyRead, this, [this] {
    if (!refilling_) {
      refillsLeft_ = kRefillsPerDrain;
    }
  });
}

ComPort::~ComPort() = default;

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
  if (port_.isOpen()) {
    port_.setBaudRate(baud);
  }
}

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

void ComPort::SetRTS(bool on) {
  rts_ = on;
  if (port_.isOpen()) {
    port_.setRequestToSend(on);
  }
}

void ComPort::SetDTR(bool on) {
  dtr_ = on;
  if (port_.isOpen()) {
    port_.setDataTerminalReady(on);
  }
}

void ComPort::SetOpen(bool open) {
  if (!open) {
    Close();
    return;
  }
  if (port_.isOpen()) {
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
  if (std::string reason; !lock_.Take(device, reason)) {
    throw ComPortError("cannot open " + device_ + ": " + reason);
  }
  port_.setPortName(QString::fromStdString(device));
  port_.setBaudRate(baud_);
  port_.setParity(QtParity(parity_));
  port_.setDataBits(static_cast<QSerialPort::DataBits>(dataBits_));
  port_.setStopBits(stopBits_ == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  port_.setFlowControl(QSerialPort::NoFlowControl);
  port_.setReadBufferSize(inSize_);
  refillsLeft_ = kRefillsPerDrain;
  emptied_ = false;
  if (!port_.open(QIODevice::ReadWrite)) {
    lock_.Release();
    throw ComPortError("cannot open " + device_ + ": " + port_.errorString().toStdString());
  }
  // A pty or adapter may refuse a setting that the open did not check.
  if (port_.baudRate() != baud_ && !port_.setBaudRate(baud_)) {
    const std::string reason = port_.errorString().toStdString();
    Close();
    throw ComPortError("cannot set " + device_ + " to " + std::to_string(baud_) + ": " + reason);
  }
  port_.setRequestToSend(rts_);
  port_.setDataTerminalReady(dtr_);
}

void ComPort::Close() {
  port_.close();
  lock_.Release();
}

void ComPort::RequireOpen(const char* operation) const {
  if (!port_.isOpen()) {
    throw ComPortError(std::string(operation) + " on a closed port");
  }
}

bool ComPort::CharReady() {
  RequireOpen("byte ready");
  if (port_.bytesAvailable() > 0) {
    return true;
  }
  // QSerialPort reads the device only from the event loop, and no more than
  // InSize bytes at a time; what arrived since waits in the device's queue.
  // A drain takes it from there as well, but only a few buffers' worth between
  // two turns of the event loop, so a terminal that writes faster than the
  // probe takes cannot hold the window's thread in one tick.
  // Only a drain that emptied the buffer asks, so an idle tick makes no
  // system call.
  const bool emptied = emptied_;
  emptied_ = false;
  if (emptied && refillsLeft_ > 0 && platform::SerialInputQueued(port_.handle()) > 0) {
    --refillsLeft_;
    refilling_ = true;
    port_.waitForReadyRead(0);
    refilling_ = false;
    return port_.isOpen() && port_.bytesAvailable() > 0;
  }
  return false;
}

std::uint8_t ComPort::GetChar() {
  RequireOpen("read byte");
  char byte = 0;
  if (!port_.getChar(&byte)) {
    throw ComPortError("read byte: nothing received");
  }
  emptied_ = port_.bytesAvailable() == 0;
  return static_cast<std::uint8_t>(byte);
}

void ComPort::PutChar(std::uint8_t byte) {
  RequireOpen("write byte");
  if (WriteRoom() == 0) {
    throw ComPortError("write byte: transmit buffer full");
  }
  const char c = static_cast<char>(byte);
  if (port_.write(&c, 1) != 1) {
    throw ComPortError("write byte: " + port_.errorString().toStdString());
  }
}

std::size_t ComPort::WriteRoom() {
  if (!port_.isOpen()) {
    return 0;
  }
  // QSerialPort hands its buffer to the device only from the event loop. A
  // full buffer goes now, as far as the device takes it, the way a driver's
  // transmit queue keeps draining on its own.
  if (port_.bytesToWrite() >= outSize_ && platform::SerialTakesOutput(port_.handle())) {
    port_.flush();
  }
  const qint64 pending = port_.bytesToWrite();
  return pending >= outSize_ ? 0 : static_cast<std::size_t>(outSize_ - pending);
}

void ComPort::OnError(QSerialPort::SerialPortError error) {
  if (error != QSerialPort::ResourceError || !port_.isOpen()) {
    return;
  }
  // The device went away (adapter unplugged, the pty's other end closed): the
  // port closes, so the pump stops using it and the run ends.
  if (platform::SerialDeviceGone(port_.handle())) {
    Close();
    return;
  }
  // A read from the event loop that found nothing is reported the same way:
  // a refill in CharReady took the bytes the loop had been told of. The port
  // stays open, but QSerialPort stops watching the device until a read finds
  // its buffer empty; this one does.
  port_.clearError();
  if (port_.bytesAvailable() == 0) {
    char none = 0;
    port_.peek(&none, 1);
  }
}

}  // namespace app
