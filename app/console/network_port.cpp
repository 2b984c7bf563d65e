#include "app/console/network_port.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/socket.h"
#include "probe/receive_ring.h"

namespace app::console {
namespace {

std::string Joined(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

NetworkPort::NetworkPort(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), address_(Joined(host_, port_)) {}

NetworkPort::~NetworkPort() = default;

void NetworkPort::SpeakRfc2217(std::unique_ptr<SerialControl> control) {
  control_ = std::move(control);
}

void NetworkPort::Purge(std::uint8_t which) {
  if (which == kRfcPurgeReceive || which == kRfcPurgeBoth) {
    probe::ReceiveRing& ring = probe::TheReceiveRing();
    for (auto run = ring.Readable(); !run.empty(); run = ring.Readable()) {
      ring.Consume(run.size());
    }
  }
  if (which == kRfcPurgeTransmit || which == kRfcPurgeBoth) {
    hasAhead_ = false;
  }
}

void NetworkPort::Welcome(std::unique_ptr<platform::TcpStream> client) {
  client_ = std::move(client);
  if (control_ != nullptr) {
    telnet_ = std::make_unique<Rfc2217Server>(*control_);
    const std::vector<std::uint8_t> greeting = telnet_->Greeting();
    out_.insert(out_.end(), greeting.begin(), greeting.end());
  }
}

void NetworkPort::SetOpen(bool open) {
  if (!open) {
    DropClient();
    listener_.reset();
    address_ = Joined(host_, port_);
    return;
  }
  if (listener_ != nullptr) {
    return;
  }
  std::string error;
  listener_ = platform::TcpListener::Listen(host_, port_, error);
  if (listener_ == nullptr) {
    // Said where the address is, since the open's caller says only that
    // it failed.
    address_ = Joined(host_, port_) + " (" + error + ")";
    throw ComPortError(address_);
  }
  address_ = listener_->Address();
}

void NetworkPort::RequireOpen(const char* operation) const {
  if (listener_ == nullptr) {
    throw ComPortError(std::string(operation) + " on a closed port");
  }
}

void NetworkPort::DropClient() {
  client_.reset();
  telnet_.reset();
  out_.clear();
  outAt_ = 0;
  hasAhead_ = false;
}

void NetworkPort::Look() {
  const platform::SocketsReady ready = listener_->Look(client_.get());
  looked_ = true;
  clientReadable_ = ready.client;
  if (!ready.newcomer) {
    return;
  }
  while (std::unique_ptr<platform::TcpStream> newcomer = listener_->Accept()) {
    // A client that hung up before a newcomer came goes now, unread bytes
    // and all, rather than turn the newcomer away for a departure not seen
    // yet.
    if (client_ != nullptr && client_->PeerGone()) {
      DropClient();
    }
    if (client_ == nullptr) {
      Welcome(std::move(newcomer));
      clientReadable_ = true;  // it may have sent already
      continue;
    }
    // A fresh socket takes one short line whole; the newcomer is closed
    // whether it did or not.
    newcomer->Write(reinterpret_cast<const std::uint8_t*>(kBusyLine), std::strlen(kBusyLine));
  }
}

void NetworkPort::Flush() {
  if (client_ == nullptr || Pending() == 0) {
    return;
  }
  const std::ptrdiff_t put = client_->Write(out_.data() + outAt_, Pending());
  if (put == platform::TcpStream::kClosed) {
    DropClient();
    return;
  }
  outAt_ += static_cast<std::size_t>(put);
  if (outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
}

void NetworkPort::DrainDone() {
  if (listener_ == nullptr) {
    return;
  }
  if (!looked_) {
    Look();
  }
  Flush();
  looked_ = false;
}

std::size_t NetworkPort::Read(std::uint8_t* buffer, std::size_t capacity) {
  RequireOpen("Read");
  std::size_t got = 0;
  if (hasAhead_ && capacity > 0) {
    buffer[got++] = ahead_;
    hasAhead_ = false;
  }
  if (!looked_) {
    Look();
  }
  if (client_ == nullptr || got == capacity || !clientReadable_) {
    return got;
  }
  // The protocol only ever shortens what it reads into data: as many bytes
  // read as there is room for never give more.
  std::uint8_t* into = buffer + got;
  if (telnet_ != nullptr) {
    raw_.resize(capacity - got);
    into = raw_.data();
  }
  const std::ptrdiff_t read = client_->Read(into, capacity - got);
  if (read == platform::TcpStream::kClosed) {
    DropClient();
    return got;
  }
  // A read that found fewer bytes than it had room for emptied the socket:
  // the next look tells when there are more.
  if (static_cast<std::size_t>(read) < capacity - got) {
    clientReadable_ = false;
  }
  if (telnet_ == nullptr) {
    return got + static_cast<std::size_t>(read);
  }
  data_.clear();
  // The answers go out whatever the out-buffer holds: a client waits for them.
  telnet_->Receive(std::span(raw_.data(), static_cast<std::size_t>(read)), data_, out_);
  std::copy(data_.begin(), data_.end(), buffer + got);
  Flush();
  return got + data_.size();
}

bool NetworkPort::CharReady() {
  if (!hasAhead_) {
    std::uint8_t byte = 0;
    if (Read(&byte, 1) == 1) {
      ahead_ = byte;
      hasAhead_ = true;
    }
  }
  return hasAhead_;
}

std::uint8_t NetworkPort::GetChar() {
  RequireOpen("GetChar");
  if (!CharReady()) {
    throw ComPortError("GetChar with no byte ready");
  }
  hasAhead_ = false;
  return ahead_;
}

std::size_t NetworkPort::WriteRoom() {
  RequireOpen("WriteRoom");
  Flush();
  if (client_ == nullptr) {
    return outSize_;
  }
  const std::size_t room = outSize_ - std::min(Pending(), outSize_);
  if (telnet_ == nullptr) {
    return room;
  }
  return telnet_->ClientSuspended() ? 0 : room / 2;
}

void NetworkPort::PutChar(std::uint8_t byte) {
  if (Write(&byte, 1) != 1) {
    throw ComPortError("PutChar with the transmit buffer full");
  }
}

std::size_t NetworkPort::Write(const std::uint8_t* bytes, std::size_t count) {
  RequireOpen("Write");
  Flush();
  std::size_t taken = 0;
  while (client_ != nullptr && taken < count) {
    const std::size_t room = outSize_ - std::min(Pending(), outSize_);
    if (room == 0) {
      return taken;
    }
    if (telnet_ == nullptr) {
      const std::size_t part = std::min(room, count - taken);
      out_.insert(out_.end(), bytes + taken, bytes + taken + part);
      taken += part;
    } else {
      // Escaped, a byte takes at most two; a client that asked for a pause
      // gets nothing more until it asks to go on.
      const std::size_t part = std::min(room / 2, count - taken);
      if (part == 0 || telnet_->ClientSuspended()) {
        return taken;
      }
      telnet_->Escape(std::span(bytes + taken, part), out_);
      taken += part;
    }
    Flush();
  }
  // Nobody listens, or the client left under the write: the rest is
  // dropped as on a line with nobody at its end.
  return count;
}

}  // namespace app::console
