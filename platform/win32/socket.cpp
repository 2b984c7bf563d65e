#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace platform {
namespace {

// Winsock wants its start-up before any other call, once for the process;
// it is never undone, as the process's end undoes it.
bool WinsockStarted() {
  // The static local's initializer runs once, even with threads racing. A failed start stays
  // false, and nothing tries it again.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string Text(const sockaddr_storage& address, int length) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(),
                  static_cast<DWORD>(host.size()), port.data(), static_cast<DWORD>(port.size()),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // A peer whose address cannot be written as text is named "?".
    return "?";
  }
  // The brackets keep the port's colon apart from the address's own colons, e.g. "[::1]:8080".
  if (address.ss_family == AF_INET6) {
    return "[" + std::string(host.data()) + "]:" + port.data();
  }
  return std::string(host.data()) + ":" + port.data();
}

std::uint16_t PortOf(const sockaddr_storage& address) {
  // Any family other than AF_INET6 is read as IPv4.
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

SOCKET Native(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

int Clamped(std::size_t count) {
  // recv and send take an int, so one call moves at most INT_MAX bytes; callers go by the count
  // returned.
  return static_cast<int>(std::min<std::size_t>(count, INT_MAX));
}

using Addresses = std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)>;

// The addresses of `host` for a stream socket on `port` (`passive`: to listen
// on), once Winsock is started; empty, with the reason in `error`, otherwise.
Addresses Resolve(const std::string& host, std::uint16_t port, bool passive, std::string& error) {
  if (!WinsockStarted()) {
    error = "Winsock did not start";
    return Addresses(nullptr, freeaddrinfo);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    error = host + ": no such address (error " + std::to_string(WSAGetLastError()) + ")";
    // A failed lookup leaves the pointer empty, which callers test. An empty unique_ptr never
    // calls freeaddrinfo.
    found = nullptr;
  }
  return Addresses(found, freeaddrinfo);
}

}  // namespace

TcpStream::~TcpStream() {
  closesocket(Native(handle_));
}

std::ptrdiff_t TcpStream::Read(std::uint8_t* buffer, std::size_t capacity) {
  const int got = recv(Native(handle_), reinterpret_cast<char*>(buffer), Clamped(capacity), 0);
  if (got > 0) return got;
  // recv returning 0 means the peer shut down in order. Any error other than would-block counts as
  // closed too.
  if (got == 0) return kClosed;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kClosed;
}

std::ptrdiff_t TcpStream::Write(const std::uint8_t* bytes, std::size_t count) {
  // An empty write returns 0 without calling send. A full send buffer also reports 0, so 0 means
  // "nothing taken now, try again".
  if (count == 0) return 0;
  const int put = send(Native(handle_), reinterpret_cast<const char*>(bytes), Clamped(count), 0);
  if (put >= 0) return put;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : kClosed;
}

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& host, std::uint16_t port,
                                              std::string& error) {
  const Addresses addresses = Resolve(host, port, false, error);
  if (addresses == nullptr) {
    return nullptr;
  }
  const addrinfo* found = addresses.get();
  // Only the first resolved address is tried; later ones are not used.
  const SOCKET handle = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (handle == INVALID_SOCKET ||
      connect(handle, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    error = "cannot connect (error " + std::to_string(WSAGetLastError()) + ")";
    if (handle != INVALID_SOCKET) closesocket(handle);
    return nullptr;
  }
  // The connect above blocks. The socket becomes non-blocking only once it is connected.
  u_long nonBlocking = 1;
  ioctlsocket(handle, FIONBIO, &nonBlocking);
  const BOOL on = TRUE;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage peer{};
  // The copy is capped at the storage's size.
  const auto length = std::min<std::size_t>(found->ai_addrlen, sizeof peer);
  std::memcpy(&peer, found->ai_addr, length);
  return std::unique_ptr<TcpStream>(
      new TcpStream(static_cast<std::intptr_t>(handle), Text(peer, static_cast<int>(length))));
}

bool TcpStream::PeerGone() {
  char byte = 0;
  // Only an orderly close gives true. Waiting data, would-block (-1) and errors all give false.
  return recv(Native(handle_), &byte, 1, MSG_PEEK) == 0;
}

TcpListener::~TcpListener() {
  closesocket(Native(handle_));
}

std::unique_ptr<TcpListener> TcpListener::Listen(const std::string& host, std::uint16_t port,
                                                 std::string& error) {
  const Addresses addresses = Resolve(host, port, true, error);
  if (addresses == nullptr) {
    return nullptr;
  }
  const addrinfo* found = addresses.get();
  const SOCKET handle = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (handle == INVALID_SOCKET) {
    error = "no socket (error " + std::to_string(WSAGetLastError()) + ")";
    return nullptr;
  }
  // Windows lets another program bind the same port beside a listener unless
  // it is taken exclusively.
  const BOOL on = TRUE;
  setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  u_long nonBlocking = 1;
  if (bind(handle, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
      listen(handle, 4) != 0 || ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
    const int failure = WSAGetLastError();
    error = failure == WSAEADDRINUSE ? "address in use"
                                     : "cannot listen (error " + std::to_string(failure) + ")";
    closesocket(handle);
    return nullptr;
  }
  sockaddr_storage bound{};
  int length = sizeof bound;
  // The name actually bound. For port 0 the system picks a port, and PortOf reports the one it
  // chose.
  getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length);
  return std::unique_ptr<TcpListener>(
      new TcpListener(static_cast<std::intptr_t>(handle), Text(bound, length), PortOf(bound)));
}

SocketsReady TcpListener::Look(const TcpStream* client) const {
  std::array<WSAPOLLFD, 2> watched{};
  watched[0].fd = Native(handle_);
  // On a listening socket, POLLRDNORM means a connection waits to be accepted.
  watched[0].events = POLLRDNORM;
  ULONG count = 1;
  if (client != nullptr) {
    watched[1].fd = Native(client->handle_);
    watched[1].events = POLLRDNORM;
    count = 2;
  }
  SocketsReady ready;
  // A timeout of 0 returns at once. Without a client, only the first entry is passed, and the
  // second stays zeroed, so client reads false.
  if (WSAPoll(watched.data(), count, 0) > 0) {
    ready.newcomer = (watched[0].revents & POLLRDNORM) != 0;
    // A hangup or an error also counts as ready, so the next Read reports kClosed.
    ready.client = (watched[1].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::unique_ptr<TcpStream> TcpListener::Accept() {
  sockaddr_storage peer{};
  int length = sizeof peer;
  const SOCKET client = accept(Native(handle_), reinterpret_cast<sockaddr*>(&peer), &length);
  // Null when no connection is waiting: the listener is non-blocking, so accept fails rather than
  // waits.
  if (client == INVALID_SOCKET) return nullptr;
  // An accepted socket inherits the listener's non-blocking mode; set it all
  // the same, as the documentation leaves it to the provider.
  u_long nonBlocking = 1;
  ioctlsocket(client, FIONBIO, &nonBlocking);
  const BOOL on = TRUE;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return std::unique_ptr<TcpStream>(
      new TcpStream(static_cast<std::intptr_t>(client), Text(peer, length)));
}

}  // namespace platform
