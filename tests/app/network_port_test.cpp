// The headless bridge's TCP port over real loopback sockets, driven as the
// pump drives it: one client at a time, the next one after a client left,
// nothing lost when a client reads slowly, and a listener that cannot be
// made as a port that cannot be opened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/console/network_port.h"
#include "platform/socket.h"

namespace {

using app::console::NetworkPort;

// Waits for a condition that the other side brings about in its own time,
// calling `step` between tries (the pump's tick, say).
bool Eventually(
    const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A TCP client of the port's.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    std::string error;
    stream_ = platform::TcpStream::Connect("127.0.0.1", port, error);
  }

  bool Connected() const { return stream_ != nullptr; }
  void Close() { stream_.reset(); }
  void Send(const std::string& text) const {
    ASSERT_EQ(stream_->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              static_cast<std::ptrdiff_t>(text.size()));
  }
  // What has arrived since the last call; sets `ended` once the port closed
  // its side.
  std::string Take(bool* ended = nullptr) const {
    std::string got;
    std::uint8_t buffer[65536];
    for (;;) {
      const std::ptrdiff_t n = stream_->Read(buffer, sizeof buffer);
      if (n > 0) {
        got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        continue;
      }
      if (n == platform::TcpStream::kClosed && ended != nullptr) *ended = true;
      return got;
    }
  }

 private:
  std::unique_ptr<platform::TcpStream> stream_;
};

std::uint16_t PortOf(const NetworkPort& port) {
  const std::string& address = port.DeviceName();
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// What the port's pump reads from the client, over several ticks.
std::string ReadFromClient(NetworkPort& port, std::size_t count) {
  std::string got;
  Eventually([&] { return got.size() >= count; },
             [&] {
               std::uint8_t buffer[64];
               const std::size_t n = port.Read(buffer, sizeof buffer);
               got.append(reinterpret_cast<const char*>(buffer), n);
               port.DrainDone();
             });
  return got;
}

void WriteToClient(NetworkPort& port, const std::string& text) {
  ASSERT_EQ(port.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            text.size());
}

class NetworkPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.SetOpen(true);
    ASSERT_TRUE(port_.Open());
    ASSERT_EQ(port_.DeviceName().rfind("127.0.0.1:", 0), 0U) << port_.DeviceName();
  }
  void Tick() { port_.DrainDone(); }
  bool Served(Client& client, const std::string& token) {
    // The client is served when what it sends reaches the pump and what the
    // pump writes reaches it.
    client.Send(token);
    if (ReadFromClient(port_, token.size()) != token) return false;
    WriteToClient(port_, token + "!");
    std::string got;
    return Eventually([&] { return (got += client.Take()) == token + "!"; }, [&] { Tick(); });
  }

  NetworkPort port_{"127.0.0.1", 0};
};

TEST_F(NetworkPortTest, ASecondClientIsRefusedInOneLineAndTheFirstKeepsTheLine) {
  Client first(PortOf(port_));
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(Eventually([&] { return port_.HasClient(); }, [&] { Tick(); }));

  Client second(PortOf(port_));
  ASSERT_TRUE(second.Connected());
  std::string refusal;
  bool ended = false;
  ASSERT_TRUE(Eventually(
      [&] {
        refusal += second.Take(&ended);
        return ended;
      },
      [&] { Tick(); }));
  EXPECT_EQ(refusal, app::console::kBusyLine);
  EXPECT_TRUE(Served(first, "still the first"));
}

TEST_F(NetworkPortTest, AClientThatLeftMakesWayForTheNextEvenBeforeItsLeavingIsSeen) {
  for (const bool seenFirst : {true, false}) {
    SCOPED_TRACE(seenFirst ? "the pump read the departure" : "the next came at once");
    auto first = std::make_unique<Client>(PortOf(port_));
    ASSERT_TRUE(Eventually([&] { return port_.HasClient(); }, [&] { Tick(); }));
    ASSERT_TRUE(Served(*first, "first"));
    // Bytes the client sent just before it left go with it (where a peer
    // that hung up is seen behind its unread bytes only once they are read,
    // the pump reads them first).
    if (seenFirst) first->Send("left behind");
    first.reset();
    if (seenFirst) {
      ASSERT_TRUE(Eventually([&] { return !port_.HasClient(); },
                             [&] {
                               std::uint8_t buffer[64];
                               port_.Read(buffer, sizeof buffer);
                               Tick();
                             }));
    }
    Client next(PortOf(port_));
    std::string said;
    ASSERT_TRUE(Eventually([&] { return port_.HasClient(); },
                           [&] {
                             Tick();
                             said += next.Take();
                           }));
    EXPECT_EQ(said, "");
    EXPECT_TRUE(Served(next, "next"));
    next.Close();
    ASSERT_TRUE(Eventually([&] { return !port_.HasClient(); },
                           [&] {
                             std::uint8_t buffer[64];
                             port_.Read(buffer, sizeof buffer);
                             Tick();
                           }));
  }
}

TEST_F(NetworkPortTest, WhatTheTargetSendsWithNoClientIsDropped) {
  WriteToClient(port_, "nobody hears this");
  Client client(PortOf(port_));
  ASSERT_TRUE(Eventually([&] { return port_.HasClient(); }, [&] { Tick(); }));
  WriteToClient(port_, "live");
  std::string got;
  ASSERT_TRUE(Eventually([&] { return (got += client.Take()).size() >= 4; }, [&] { Tick(); }));
  EXPECT_EQ(got, "live");
}

TEST_F(NetworkPortTest, AClientThatReadsSlowlyHoldsTheTargetBackWithoutLosingABytesTaken) {
  Client client(PortOf(port_));
  ASSERT_TRUE(Eventually([&] { return port_.HasClient(); }, [&] { Tick(); }));
  std::vector<std::uint8_t> data(16 << 20);
  std::mt19937 random(22);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());

  // The client reads nothing: the socket's buffers and the out-buffer fill,
  // and the port takes no more.
  std::size_t taken = 0;
  while (taken < data.size()) {
    const std::size_t put =
        port_.Write(data.data() + taken, std::min<std::size_t>(4096, data.size() - taken));
    taken += put;
    if (put == 0) break;
  }
  ASSERT_LT(taken, data.size()) << "the port took everything from a client that reads nothing";
  EXPECT_EQ(port_.WriteRoom(), 0U);

  // Once it reads, everything taken arrives, in order, and the rest follows.
  std::string got;
  ASSERT_TRUE(Eventually([&] { return got.size() == data.size(); },
                         [&] {
                           if (taken < data.size()) {
                             taken += port_.Write(data.data() + taken,
                                                  std::min<std::size_t>(4096, data.size() - taken));
                           }
                           Tick();
                           got += client.Take();
                         }));
  ASSERT_TRUE(std::equal(data.begin(), data.end(), got.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// What the client asked of the line, answered as a port that takes it.
class RecordingLine final : public app::console::SerialControl {
 public:
  std::int32_t SetBaud(std::int32_t requested) override {
    bauds.push_back(requested);
    return requested;
  }
  std::uint8_t SetDataSize(std::uint8_t requested) override { return requested; }
  std::uint8_t SetParity(std::uint8_t requested) override { return requested; }
  std::uint8_t SetStopSize(std::uint8_t requested) override { return requested; }
  void Purge(std::uint8_t /*which*/) override {}

  std::vector<std::int32_t> bauds;
};

TEST_F(NetworkPortTest, SpeakingRfc2217ItGreetsEachClientAndKeepsTelnetOutOfTheData) {
  auto owned = std::make_unique<RecordingLine>();
  RecordingLine& line = *owned;
  port_.SpeakRfc2217(std::move(owned));
  RecordingLine fresh;
  const std::vector<std::uint8_t> greeting = app::console::Rfc2217Server(fresh).Greeting();

  Client client(PortOf(port_));
  std::string got;
  ASSERT_TRUE(Eventually([&] { return (got += client.Take()).size() >= greeting.size(); },
                         [&] { Tick(); }));
  EXPECT_EQ(got, std::string(greeting.begin(), greeting.end()));

  // The client takes COM-PORT-OPTION, then SET-BAUDRATE 1200 comes between
  // data bytes, and IAC IAC for a data byte 0xFF.
  client.Send(std::string("\xff\xfb\x2c", 3));
  const std::string baud1200("\xff\xfa\x2c\x01\x00\x00\x04\xb0\xff\xf0", 10);
  client.Send("a\xff\xff" + baud1200 + "b");
  EXPECT_EQ(ReadFromClient(port_, 3),
            "a\xff"
            "b");
  EXPECT_EQ(line.bauds, std::vector<std::int32_t>{1200});
  WriteToClient(port_, "\xff");
  const std::string answer("\xff\xfa\x2c\x65\x00\x00\x04\xb0\xff\xf0", 10);
  got.clear();
  ASSERT_TRUE(Eventually([&] { return (got += client.Take()).size() >= answer.size() + 2; },
                         [&] { Tick(); }));
  EXPECT_EQ(got, answer + "\xff\xff");
}

TEST(NetworkPort, AnAddressInUseIsAPortThatCouldNotBeOpened) {
  NetworkPort first("127.0.0.1", 0);
  first.SetOpen(true);
  NetworkPort second("127.0.0.1", PortOf(first));
  EXPECT_THROW(second.SetOpen(true), app::ComPortError);
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(second.DeviceName().rfind(first.DeviceName() + " (", 0), 0U) << second.DeviceName();
  EXPECT_THROW(second.Write(reinterpret_cast<const std::uint8_t*>("x"), 1), app::ComPortError);
  // Closing lets the address go for the next run.
  first.SetOpen(false);
  second.SetOpen(true);
  EXPECT_TRUE(second.Open());
}

}  // namespace
