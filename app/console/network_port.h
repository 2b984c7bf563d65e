#pragma once

// The headless bridge's PC port on the network: a TCP listener that serves one
// client at a time in the place of a serial port. Opening it starts listening,
// and a listener that cannot be made is a port that could not be opened.
// While no client is connected, what the target sends is dropped, as on a
// line with nobody listening; a client that leaves lets the next one in, and
// a second client while one is connected is told so in one line and closed.
//
// Bytes for the client go to its socket as far as the socket takes them, then
// into an out-buffer of OutSize bytes; what neither takes is not taken, so a
// client that reads slowly holds the target's side back, and no byte that was
// taken is lost while the client stays.
//
// Speaking RFC 2217, each client is greeted with the server's Telnet offers,
// what it sends is read through the protocol (its COM-PORT-OPTION commands
// answered through the SerialControl given), and what goes to it is escaped;
// the protocol's answers go out ahead of the out-buffer's bound.
//
// Everything happens on the caller's thread, from the pump's calls: the
// sockets are looked at once a tick, at its first read or else at DrainDone,
// so an idle tick costs one call into the system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/com_port.h"
#include "app/console/rfc2217.h"

namespace platform {
class TcpListener;
class TcpStream;
}  // namespace platform

namespace app::console {

// What a second client reads before it is closed.
inline constexpr char kBusyLine[] = "lanternway-bridge: busy, another client is connected\r\n";

class NetworkPort final : public RunPort {
 public:
  // Listens on `host` ("127.0.0.1", "::1", "0.0.0.0", a name) and `port`
  // (0: a free one) once opened.
  NetworkPort(std::string host, std::uint16_t port);
  ~NetworkPort() override;

  // From the next client on, the port speaks RFC 2217, answering line
  // changes through `control`.
  void SpeakRfc2217(std::unique_ptr<SerialControl> control);
  // A client's PURGE-DATA: kRfcPurgeReceive drops what the target sent that
  // has not reached the out-buffer yet, kRfcPurgeTransmit the client's byte
  // read ahead, kRfcPurgeBoth both.
  void Purge(std::uint8_t which);

  // The line settings are kept for what asks for them; a TCP stream has no
  // line of its own.
  void SetComNumber(std::uint16_t /*comNumber*/) override {}
  void SetBaud(std::int32_t baud) override { baud_ = baud; }
  void SetParity(ComParity parity) override { parity_ = parity; }
  void SetDataBits(std::uint16_t dataBits) override { dataBits_ = dataBits; }
  void SetStopBits(std::uint16_t stopBits) override { stopBits_ = stopBits; }
  void SetInSize(std::uint16_t /*bytes*/) override {}
  void SetOutSize(std::uint16_t bytes) override { outSize_ = bytes > 0 ? bytes : 1; }
  void SetRTS(bool /*on*/) override {}
  void SetDTR(bool /*on*/) override {}
  // Opening raises ComPortError when the listener cannot be made (the
  // address is in use or not this host's). Closing closes the client too.
  void SetOpen(bool open) override;
  bool Open() const override { return listener_ != nullptr; }
  // A listener never goes away by itself; this opens it as SetOpen does.
  void OpenAgain() override { SetOpen(true); }
  // Before the open, the address asked for; once open, the one bound
  // ("127.0.0.1:7000", "[::1]:7000"); after a failed open, the address asked
  // for with the reason ("127.0.0.1:7000 (Address already in use)").
  const std::string& DeviceName() const override { return address_; }
  // No terminal path: clients reach the port at DeviceName.
  const std::string& TerminalPath() const override { return noPath_; }

  std::int32_t Baud() const { return baud_; }
  std::size_t OutSize() const { return outSize_; }
  bool HasClient() const { return client_ != nullptr; }

  bool IsOpen() const override { return Open(); }
  bool CharReady() override;
  std::uint8_t GetChar() override;
  // Refused with ComPortError when there is no room (WriteRoom is 0).
  void PutChar(std::uint8_t byte) override;
  // With no client: the out-buffer's size, as bytes are dropped anyway.
  std::size_t WriteRoom() override;
  void DrainDone() override;
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override;
  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override;

 private:
  void RequireOpen(const char* operation) const;
  // Looks at the listener and the client once: takes a client that
  // connected, refuses the ones that find it taken, and notes whether the
  // client has bytes.
  void Look();
  void Flush();
  void DropClient();
  std::size_t Pending() const { return out_.size() - outAt_; }
  // Takes a client: greets it when speaking RFC 2217.
  void Welcome(std::unique_ptr<platform::TcpStream> client);

  std::string host_;
  std::uint16_t port_;
  std::string address_;
  const std::string noPath_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::unique_ptr<platform::TcpStream> client_;
  // Speaking RFC 2217: the line's control, and the client's Telnet state.
  std::unique_ptr<SerialControl> control_;
  std::unique_ptr<Rfc2217Server> telnet_;
  std::vector<std::uint8_t> raw_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> escaped_;
  // Bytes for the client that its socket has not taken yet, from outAt_ on.
  std::vector<std::uint8_t> out_;
  std::size_t outAt_ = 0;
  // A byte CharReady read ahead for GetChar.
  std::uint8_t ahead_ = 0;
  bool hasAhead_ = false;
  // This tick has looked at the sockets (the pump's first read does; else
  // DrainDone), and what it saw of the client: bytes or its end, until a read
  // finds no more.
  bool looked_ = false;
  bool clientReadable_ = false;
  std::int32_t baud_ = 9600;
  ComParity parity_ = ComParity::None;
  std::uint16_t dataBits_ = 8;
  std::uint16_t stopBits_ = 1;
  std::size_t outSize_ = 2048;
};

}  // namespace app::console
