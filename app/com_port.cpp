#include "app/com_port.h"

#include <filesystem>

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
}

ComPort::~ComPort() = default;

std::string ComPort::DevicePath(std::uint16_t comNumber) {
  const std::string folder = support::ProgramFolder();
  std::string linked = folder + "COM" + std::to_string(comNumber);
  // A link counts even when its device is missing (an adapter unplugged): the
  // open then fails, rather than quietly opening another port.
  std::error_code error;
  if (!folder.empty() && std::filesystem::symlink_status(linked, error).type() !=
                             std::filesystem::file_type::not_found) {
    return linked;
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
    port_.close();
    return;
  }
  if (port_.isOpen()) {
    return;
  }
  device_ = DevicePath(comNumber_);
  port_.setPortName(QString::fromStdString(device_));
  port_.setBaudRate(baud_);
  port_.setParity(QtParity(parity_));
  port_.setDataBits(static_cast<QSerialPort::DataBits>(dataBits_));
  port_.setStopBits(stopBits_ == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  port_.setFlowControl(QSerialPort::NoFlowControl);
  port_.setReadBufferSize(inSize_);
  if (!port_.open(QIODevice::ReadWrite)) {
    throw ComPortError("cannot open " + device_ + ": " + port_.errorString().toStdString());
  }
  // A pty or adapter may refuse a setting that the open did not check.
  if (port_.baudRate() != baud_ && !port_.setBaudRate(baud_)) {
    const std::string reason = port_.errorString().toStdString();
    port_.close();
    throw ComPortError("cannot set " + device_ + " to " + std::to_string(baud_) + ": " + reason);
  }
  port_.setRequestToSend(rts_);
  port_.setDataTerminalReady(dtr_);
}

void ComPort::RequireOpen(const char* operation) const {
  if (!port_.isOpen()) {
    throw ComPortError(std::string(operation) + " on a closed port");
  }
}

bool ComPort::CharReady() {
  RequireOpen("byte ready");
  return port_.bytesAvailable() > 0;
}

std::uint8_t ComPort::GetChar() {
  RequireOpen("read byte");
  char byte = 0;
  if (!port_.getChar(&byte)) {
    throw ComPortError("read byte: nothing received");
  }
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

std::size_t ComPort::WriteRoom() const {
  if (!port_.isOpen()) {
    return 0;
  }
  const qint64 pending = port_.bytesToWrite();
  return pending >= outSize_ ? 0 : static_cast<std::size_t>(outSize_ - pending);
}

void ComPort::OnError(QSerialPort::SerialPortError error) {
  // The device went away (adapter unplugged, the pty's other end closed): the
  // port closes, so the pump stops using it and the run can be closed.
  if (error == QSerialPort::ResourceError && port_.isOpen()) {
    port_.close();
  }
}

}  // namespace app
