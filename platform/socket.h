#pragma once

// TCP for a listener that serves one client at a time from a program's own
// tick: every call returns at once. The listener and each stream own their
// socket and close it when they go. One file per OS (posix/socket.cpp,
// win32/socket.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace platform {

class TcpStream {
 public:
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // A connection to `host` and `port`, made before it returns, then used as
  // an accepted one is (non-blocking, Nagle's delay off). Null, with `error`
  // set, when it cannot be made. For clients: tests, benchmarks.
  static std::unique_ptr<TcpStream> Connect(const std::string& host, std::uint16_t port,
                                            std::string& error);

  // What Read and Write found besides bytes.
  static constexpr std::ptrdiff_t kWouldBlock = 0;
  static constexpr std::ptrdiff_t kClosed = -1;  // the peer left, or the stream failed

  // Up to `capacity` bytes that have arrived: how many, kWouldBlock when none
  // has, kClosed once the peer has closed its side or the stream failed.
  std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity);
  // As many of `count` bytes as the system takes now: how many (0 when it
  // takes none), or kClosed.
  std::ptrdiff_t Write(const std::uint8_t* bytes, std::size_t count);

  // Whether the peer has closed its side, even with bytes of its still
  // unread (where the system can tell: Linux; elsewhere once they are read).
  bool PeerGone();

  // The peer's address, as the listener's is printed.
  const std::string& Peer() const { return peer_; }

 private:
  friend class TcpListener;
  TcpStream(std::intptr_t handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}

  std::intptr_t handle_;
  std::string peer_;
};

// What a listener and the client it serves have for the caller, at one look.
struct SocketsReady {
  bool newcomer = false;  // a client waits to be accepted
  bool client = false;    // the client's stream has bytes, or has ended
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `host` (a numeric address, or a name the system resolves;
  // the first address it gives is taken) and `port` (0: one the system
  // picks). Null, with `error` set, when that fails.
  static std::unique_ptr<TcpListener> Listen(const std::string& host, std::uint16_t port,
                                             std::string& error);

  // A client that has connected, ready for non-blocking use with Nagle's
  // delay off; nullptr when none is waiting.
  std::unique_ptr<TcpStream> Accept();

  // Whether Accept and `client`'s Read (when given) have anything, in one
  // call into the system, without waiting.
  SocketsReady Look(const TcpStream* client) const;

  // The address and port it is bound to: "127.0.0.1:7000", "[::1]:7000".
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }

 private:
  TcpListener(std::intptr_t handle, std::string address, std::uint16_t port)
      : handle_(handle), address_(std::move(address)), port_(port) {}

  std::intptr_t handle_;
  std::string address_;
  std::uint16_t port_;
};

}  // namespace platform
