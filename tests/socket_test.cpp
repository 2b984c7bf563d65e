// The platform's TCP listener and stream over loopback, on every OS: what the
// headless bridge's network port is built on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace {

using platform::TcpListener;
using platform::TcpStream;

// Polls every millisecond for up to 20 seconds and returns true as soon as done does. It is needed
// because reads, writes and accepts here never block.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Reads up to 256 bytes per poll until count bytes have arrived or the peer is closed. It returns
// what it gathered, which may be short on timeout. last receives the final Read result, so a
// caller can tell a closed stream from one that sent nothing.
std::string ReadSome(TcpStream& stream, std::size_t count, std::ptrdiff_t* last = nullptr) {
  std::string got;
  Eventually([&] {
    std::uint8_t buffer[256];
    const std::ptrdiff_t n = stream.Read(buffer, sizeof buffer);
    if (last != nullptr) *last = n;
    if (n > 0) got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return got.size() >= count || n == TcpStream::kClosed;
  });
  return got;
}

std::ptrdiff_t Write(TcpStream& stream, const std::string& text) {
  return stream.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Port 0 lets the system choose the port, so Port must report a non-zero one. Before any client
// connects, Accept returns null and Look shows no newcomer. After accepting, Look reports the
// served client only once it has sent bytes, and an empty Read returns kWouldBlock instead of
// waiting.
TEST(Socket, AListenerAcceptsAClientAndBytesGoBothWaysWithoutBlocking) {
  std::string error;
  const std::unique_ptr<TcpListener> listener = TcpListener::Listen("127.0.0.1", 0, error);
  ASSERT_NE(listener, nullptr) << error;
  ASSERT_NE(listener->Port(), 0);
  EXPECT_EQ(listener->Address(), "127.0.0.1:" + std::to_string(listener->Port()));
  EXPECT_EQ(listener->Accept(), nullptr);
  EXPECT_FALSE(listener->Look(nullptr).newcomer);

  const std::unique_ptr<TcpStream> client =
      TcpStream::Connect("127.0.0.1", listener->Port(), error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_TRUE(Eventually([&] { return listener->Look(nullptr).newcomer; }));
  std::unique_ptr<TcpStream> served;
  ASSERT_TRUE(Eventually([&] { return (served = listener->Accept()) != nullptr; }));
  EXPECT_FALSE(listener->Look(served.get()).client);
  EXPECT_EQ(served->Peer().rfind("127.0.0.1:", 0), 0U) << served->Peer();

  std::uint8_t byte = 0;
  EXPECT_EQ(served->Read(&byte, 1), TcpStream::kWouldBlock);
  EXPECT_FALSE(served->PeerGone());
  EXPECT_EQ(Write(*client, "to the server"), 13);
  EXPECT_TRUE(Eventually([&] { return listener->Look(served.get()).client; }));
  EXPECT_EQ(ReadSome(*served, 13), "to the server");
  EXPECT_EQ(Write(*served, "to the client"), 13);
  EXPECT_EQ(ReadSome(*client, 13), "to the client");
}

// Dropping the client makes the served stream report PeerGone and Look flag it. Reading then
// yields no bytes and ends with kClosed rather than timing out.
TEST(Socket, APeerThatClosesIsSeenGoneAndItsStreamEnds) {
  std::string error;
  const std::unique_ptr<TcpListener> listener = TcpListener::Listen("127.0.0.1", 0, error);
  ASSERT_NE(listener, nullptr) << error;
  auto client = TcpStream::Connect("127.0.0.1", listener->Port(), error);
  ASSERT_NE(client, nullptr) << error;
  std::unique_ptr<TcpStream> served;
  ASSERT_TRUE(Eventually([&] { return (served = listener->Accept()) != nullptr; }));
  client.reset();
  EXPECT_TRUE(Eventually([&] { return served->PeerGone(); }));
  EXPECT_TRUE(listener->Look(served.get()).client);
  std::ptrdiff_t last = 0;
  EXPECT_EQ(ReadSome(*served, 1, &last), "");
  EXPECT_EQ(last, TcpStream::kClosed);
}

TEST(Socket, AnAddressInUseOrNotThisHostsIsNotListenedOn) {
  std::string error;
  const std::unique_ptr<TcpListener> first = TcpListener::Listen("127.0.0.1", 0, error);
  ASSERT_NE(first, nullptr) << error;
  for (const auto& [host, port] :
       {std::pair<std::string, std::uint16_t>{"127.0.0.1", first->Port()}, {"192.0.2.1", 0}}) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    error.clear();
    EXPECT_EQ(TcpListener::Listen(host, port, error), nullptr);
    EXPECT_NE(error, "");
  }
}

// Skipped where the IPv6 loopback cannot be listened on; otherwise the address is written with
// brackets before the port.
TEST(Socket, AnIpv6AddressIsPrintedInBrackets) {
  std::string error;
  const std::unique_ptr<TcpListener> listener = TcpListener::Listen("::1", 0, error);
  if (listener == nullptr) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error;
  }
  EXPECT_EQ(listener->Address(), "[::1]:" + std::to_string(listener->Port()));
}

}  // namespace
