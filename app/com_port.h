#pragma once

// The PC serial port of a bridging run: a small component with stored line
// settings that the port takes when it opens, and byte-wise data operations
// that are refused with ComPortError while the port is closed. The device
// behind it is the OS's own, in one file per OS (com_port_posix.cpp,
// com_port_win32.cpp).
//
// On POSIX hosts, port number n names `<program folder>COMn` when such a file
// or link exists (a link to /dev/ttyUSB0, /dev/serial/by-id/..., or a pty;
// also a link whose device is missing), else `COMn` in the user's port folder
// (platform::UserPortFolder, ~/.config/lanternway/). Such a name is resolved to
// its device, which is opened raw, without flow control, and exclusively: in
// exclusive mode and under the lock terminal programs take (flock), so a port
// that anyone holds, under any name, does not open. Nor does the master of a
// pty pair (the pty multiplexer, /dev/ptmx, opens a new one whose other end
// nobody can reach). Without either link, the port is Lanternway's own: a pty
// pair made at the open, whose terminal end is linked at
// `<platform::OwnPortFolder>COMn` for any terminal program (platform/own_port.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace app {

class ComPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ComParity { None, Even, Odd, Mark, Space };

// What the data pump needs of the PC port.
class PcPort {
 public:
  virtual bool IsOpen() const = 0;
  virtual bool CharReady() = 0;
  virtual std::uint8_t GetChar() = 0;
  virtual void PutChar(std::uint8_t byte) = 0;
  // Bytes the transmit buffer takes before it is full. A full buffer is first
  // handed to the device, as far as the device takes it.
  virtual std::size_t WriteRoom() = 0;
  // The pump takes no more input this tick.
  virtual void DrainDone() {}

  // Runs of bytes, for the pump: what the port holds now, up to `capacity`
  // bytes (as many as CharReady/GetChar would give in a row), and as many of
  // `count` bytes as there is room for (as WriteRoom/PutChar would take).
  // Both return how many; ComPortError as the byte-wise operations raise it.
  // A port that fails part-way through a read gives what it read first; the
  // failure comes with the next read.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t capacity) {
    std::size_t got = 0;
    try {
      while (got < capacity && CharReady()) {
        buffer[got++] = GetChar();
      }
    } catch (const ComPortError&) {
      if (got == 0) {
        throw;
      }
    }
    return got;
  }
  virtual std::size_t Write(const std::uint8_t* bytes, std::size_t count) {
    std::size_t put = 0;
    while (put < count) {
      const std::size_t room = WriteRoom();
      if (room == 0) {
        break;
      }
      for (const std::size_t end = put + std::min(room, count - put); put < end; ++put) {
        PutChar(bytes[put]);
      }
    }
    return put;
  }

 protected:
  ~PcPort() = default;
};

// What a bridging run does with the PC port: settings stored while it is
// closed, the open and the close. A test puts a port here that records the
// order of these.
class BridgePort {
 public:
  virtual void SetComNumber(std::uint16_t comNumber) = 0;
  virtual void SetBaud(std::int32_t baud) = 0;
  virtual void SetParity(ComParity parity) = 0;
  virtual void SetDataBits(std::uint16_t dataBits) = 0;
  virtual void SetStopBits(std::uint16_t stopBits) = 0;
  virtual void SetInSize(std::uint16_t bytes) = 0;
  virtual void SetOutSize(std::uint16_t bytes) = 0;
  virtual void SetRTS(bool on) = 0;
  virtual void SetDTR(bool on) = 0;
  virtual void SetOpen(bool open) = 0;
  virtual bool Open() const = 0;

 protected:
  ~BridgePort() = default;
};

// The PC port of a run as the window's commands drive it: its data, its open
// and close, and what a run that lost it needs to take it again and to say
// where terminals reach it. ComPort is the window's; the headless bridge also
// puts a network listener here.
class RunPort : public PcPort, public BridgePort {
 public:
  RunPort() = default;
  RunPort(const RunPort&) = delete;
  RunPort& operator=(const RunPort&) = delete;
  virtual ~RunPort() = default;

  // Opens the port again after it went away, under the name it last opened.
  // Raises ComPortError as SetOpen does.
  virtual void OpenAgain() = 0;
  // What was last opened or tried, for messages.
  virtual const std::string& DeviceName() const = 0;
  // Where terminal programs on this PC reach the open port, when the port
  // itself made that place; empty otherwise.
  virtual const std::string& TerminalPath() const = 0;
};

class ComPort final : public RunPort {
 public:
  ComPort();
  ~ComPort() override;

  // The device path that port number n opens.
  static std::string DevicePath(std::uint16_t comNumber);

  void SetComNumber(std::uint16_t comNumber) override { comNumber_ = comNumber; }
  std::uint16_t ComNumber() const { return comNumber_; }
  // A device the user named by its path (the headless bridge's --port PATH):
  // the open takes it as given, whatever the port number says. Empty (the
  // window's case): the number names the port.
  void SetNamedPath(std::string path) { namedPath_ = std::move(path); }
  const std::string& NamedPath() const { return namedPath_; }
  // While open, re-programs the line at once.
  void SetBaud(std::int32_t baud) override;
  std::int32_t Baud() const { return baud_; }
  void SetParity(ComParity parity) override { parity_ = parity; }
  ComParity Parity() const { return parity_; }
  // 5 to 8; 9 (or any other value) keeps the setting the port has.
  void SetDataBits(std::uint16_t dataBits) override;
  std::uint16_t DataBits() const { return dataBits_; }
  // 1 or 2; other values keep the setting.
  void SetStopBits(std::uint16_t stopBits) override;
  std::uint16_t StopBits() const { return stopBits_; }
  void SetInSize(std::uint16_t bytes) override { inSize_ = bytes; }
  std::uint16_t InSize() const { return inSize_; }
  void SetOutSize(std::uint16_t bytes) override { outSize_ = bytes; }
  std::uint16_t OutSize() const { return outSize_; }
  void SetRTS(bool on) override;
  bool RTS() const { return rts_; }
  void SetDTR(bool on) override;
  bool DTR() const { return dtr_; }

  // Opening raises ComPortError when the port cannot be opened (missing, in
  // use by another program, settings refused); Open() then stays false.
  // Closing a closed port does nothing.
  void SetOpen(bool open) override;
  bool Open() const override;
  // Opens the port again under the name it last opened, without looking for
  // the name anew: a link whose device went away and came back is taken
  // again, never another port. Raises ComPortError as SetOpen does.
  void OpenAgain() override;
  // The path of the device last opened or tried.
  const std::string& DeviceName() const override { return device_; }
  // While Lanternway's own port is open, the device of its terminal end
  // (DeviceName is the link to it); empty otherwise.
  const std::string& TerminalPath() const override;
  // The open device's file descriptor (a HANDLE on Windows), -1 while closed.
  std::intptr_t NativeHandle() const;

  bool IsOpen() const override { return Open(); }
  // A byte is ready when the port's receive buffer holds one, or when a read
  // has just emptied it and the device's own queue holds more: the buffer is
  // then refilled from the device, at most kRefillsPerDrain times between two
  // reads from the event loop. Windows has no such reads: there the buffer is
  // filled at most 1 + kRefillsPerDrain times until DrainDone().
  bool CharReady() override;
  std::uint8_t GetChar() override;
  // Refused with ComPortError when the transmit buffer (OutSize) is full.
  void PutChar(std::uint8_t byte) override;
  std::size_t WriteRoom() override;
  void DrainDone() override;
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override;
  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override;

  static constexpr int kRefillsPerDrain = 4;

 private:
  class Device;  // the OS's port, one file per OS

  void Close();
  void RequireOpen(const char* operation) const;
  // The device's buffers, for the runs of Read and Write: the bytes of the
  // last fill not read yet, taking `count` of them, and queuing bytes for the
  // device (where nobody listens on Lanternway's own port, dropping them).
  std::span<const std::uint8_t> Unread() const;
  void Take(std::size_t count);
  void Queue(const std::uint8_t* bytes, std::size_t count);
  // POSIX hosts: whether a path names Lanternway's own port, and the two ways
  // of opening.
  static bool IsOwnPort(const std::string& path);
  void OpenNamed();
  void OpenOwnPort();
  void OpenDevice();

  std::unique_ptr<Device> port_;
  std::string device_;
  std::string namedPath_;
  std::uint16_t comNumber_ = 0;
  std::int32_t baud_ = 9600;
  ComParity parity_ = ComParity::None;
  std::uint16_t dataBits_ = 8;
  std::uint16_t stopBits_ = 1;
  std::uint16_t inSize_ = 4096;
  std::uint16_t outSize_ = 2048;
  bool rts_ = true;
  bool dtr_ = true;
};

}  // namespace app
