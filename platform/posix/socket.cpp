/*
 * Non-blocking TCP streams and a listener over POSIX sockets. Resolve turns a host and port into
 * an addrinfo list freed by freeaddrinfo, and Connect and Listen use only its first entry. Every
 * socket is close-on-exec, and each connected or accepted stream is non-blocking with TCP_NODELAY
 * on. Read, Write and Accept retry on EINTR and turn EAGAIN into an empty result. Look polls the
 * listener and one client with a zero timeout, so no call here waits except Connect's connect.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string Text(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> host{};
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host.data(), host.size());
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host.data()) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, host.data(), host.size());
  port = ntohs(v4.sin_port);
  return std::string(host.data()) + ":" + std::to_string(port);
}

// The port in host byte order, with the same family rule as Text.
std::uint16_t PortOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

using Addresses = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The addresses of `host` for a stream socket on `port` (`passive`: to listen
// on); empty, with the reason in `error`, when there are none.
Addresses Resolve(const std::string& host, std::uint16_t port, bool passive, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // On failure `found` is reset to null, so the caller gets an empty pointer, which unique_ptr
  // never passes to freeaddrinfo.
  if (const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
    error = host + ": " + gai_strerror(failed);
    found = nullptr;
  }
  return Addresses(found, freeaddrinfo);
}

}  // namespace

TcpStream::~TcpStream() {
  close(static_cast<int>(handle_));
}

std::ptrdiff_t TcpStream::Read(std::uint8_t* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = recv(static_cast<int>(handle_), buffer, capacity, 0);
    // kWouldBlock is 0, so only positive counts are bytes; recv's 0 is the peer's orderly shutdown
    // and becomes kClosed.
    if (got > 0) return got;
    if (got == 0) return kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kClosed;
  }
}

std::ptrdiff_t TcpStream::Write(const std::uint8_t* bytes, std::size_t count) {
  // A zero-length write returns 0 without a system call.
  if (count == 0) return 0;
  for (;;) {
    // A peer that has gone must not end the program by SIGPIPE.
    const ssize_t put = send(static_cast<int>(handle_), bytes, count, MSG_NOSIGNAL);
    if (put >= 0) return put;
    if (errno == EINTR) continue;
    // EAGAIN yields 0 bytes taken, the same value as kWouldBlock; any other error is kClosed.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kClosed;
  }
}

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& host, std::uint16_t port,
                                              std::string& error) {
  const Addresses addresses = Resolve(host, port, false, error);
  if (addresses == nullptr) {
    return nullptr;
  }
  const addrinfo* found = addresses.get();
  // The socket starts out blocking, so connect returns only once the connection is made or has
  // failed.
  const int handle = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (handle < 0 || connect(handle, found->ai_addr, found->ai_addrlen) != 0) {
    error = std::strerror(errno);
    if (handle >= 0) close(handle);
    return nullptr;
  }
  // Non-blocking is set only after connect, so from here on the stream behaves as an accepted one.
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage peer{};
  // The copy is clamped to sockaddr_storage's size.
  std::memcpy(&peer, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof peer));
  return std::unique_ptr<TcpStream>(new TcpStream(handle, Text(peer)));
}

bool TcpStream::PeerGone() {
  // A zero timeout only samples the state. POLLHUP and POLLERR are reported even though only
  // POLLRDHUP is asked for.
  pollfd watched{static_cast<int>(handle_), POLLRDHUP, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TcpListener::~TcpListener() {
  close(static_cast<int>(handle_));
}

std::unique_ptr<TcpListener> TcpListener::Listen(const std::string& host, std::uint16_t port,
                                                 std::string& error) {
  const Addresses addresses = Resolve(host, port, true, error);
  if (addresses == nullptr) {
    return nullptr;
  }
  const addrinfo* found = addresses.get();
  // A non-blocking listener lets Accept return nullptr at once when no client waits.
  const int handle = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    error = std::string("no socket: ") + std::strerror(errno);
    return nullptr;
  }
  // A port left in TIME_WAIT by the last run is taken again at once.
  const int on = 1;
  setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The backlog holds up to 4 pending connections.
  if (bind(handle, found->ai_addr, found->ai_addrlen) != 0 || listen(handle, 4) != 0) {
    error = std::strerror(errno);
    close(handle);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length);
  return std::unique_ptr<TcpListener>(new TcpListener(handle, Text(bound), PortOf(bound)));
}

SocketsReady TcpListener::Look(const TcpStream* client) const {
  std::array<pollfd, 2> watched{
      {{static_cast<int>(handle_), POLLIN, 0},
       {client != nullptr ? static_cast<int>(client->handle_) : -1, POLLIN, 0}}};
  SocketsReady ready;
  if (poll(watched.data(), watched.size(), 0) > 0) {
    ready.newcomer = (watched[0].revents & POLLIN) != 0;
    // A hangup or error counts as ready, so the caller's next Read sees kClosed.
    ready.client = (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::unique_ptr<TcpStream> TcpListener::Accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int client = -1;
  do {
    // accept4 makes the new socket non-blocking and close-on-exec in the same call; EAGAIN ends
    // the loop and returns nullptr.
    client = accept4(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) return nullptr;
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::unique_ptr<TcpStream>(new TcpStream(client, Text(peer)));
}

}  // namespace platform
