// The PC port component on Windows, on wine's COM devices. COM8 and COM9 are
// the two ends of a linked pty pair (with_com_port_pair.sh); no COM7 exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "app/com_port.h"
#include "app/data_pump.h"
#include "usb/probe_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

void OpenAt(app::ComPort& port, std::uint16_t number, std::int32_t baud,
            app::ComParity parity = app::ComParity::None, std::uint16_t stopBits = 1) {
  port.SetComNumber(number);
  port.SetBaud(baud);
  port.SetParity(parity);
  port.SetDataBits(8);
  port.SetStopBits(stopBits);
  port.SetInSize(1024);
  port.SetOutSize(1024);
  port.SetOpen(true);
}

// Moves `bytes` from one port to the other the way the data pump does: as many
// as the sender has room for, then whatever the receiver has ready; a byte at
// a time, or in runs of odd sizes.
std::vector<std::uint8_t> Carry(app::ComPort& from, app::ComPort& to,
                                const std::vector<std::uint8_t>& bytes, bool runs) {
  std::vector<std::uint8_t> got;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (got.size() < bytes.size() && Clock::now() < deadline) {
    if (runs) {
      while (sent < bytes.size()) {
        const std::size_t put =
            from.Write(bytes.data() + sent, std::min<std::size_t>(777, bytes.size() - sent));
        sent += put;
        if (put == 0) break;
      }
    } else {
      for (std::size_t room = from.WriteRoom(); room > 0 && sent < bytes.size(); --room) {
        from.PutChar(bytes[sent++]);
      }
    }
    // The sender's output goes to its driver when it looks for input.
    from.CharReady();
    if (runs) {
      std::uint8_t run[333];
      for (std::size_t n = to.Read(run, sizeof run); n > 0; n = to.Read(run, sizeof run)) {
        got.insert(got.end(), run, run + n);
      }
    } else {
      while (to.CharReady()) {
        got.push_back(to.GetChar());
      }
    }
    to.DrainDone();
    Sleep(1);
  }
  return got;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(ComPortOnWindows, PortNumberNamesTheWin32Device) {
  EXPECT_EQ(app::ComPort::DevicePath(8), "\\\\.\\COM8");
  EXPECT_EQ(app::ComPort::DevicePath(1), "\\\\.\\COM1");
}

TEST(ComPortOnWindows, CarriesEveryByteBothWaysUnchanged) {
  app::ComPort ours;
  app::ComPort theirs;
  OpenAt(ours, 8, 115200);
  OpenAt(theirs, 9, 115200);
  ASSERT_TRUE(ours.Open());
  ASSERT_TRUE(theirs.Open());

  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "in runs" : "byte by byte");
    const auto outward = RandomBytes(16 * 1024, 1 + runs);
    EXPECT_EQ(Carry(ours, theirs, outward, runs), outward);
    const auto back = RandomBytes(16 * 1024, 3 + runs);
    EXPECT_EQ(Carry(theirs, ours, back, runs), back);
  }
}

// Only the rate is checked: a pty keeps no parity or stop bits, so wine reads
// them back as none and one whatever was set.
TEST(ComPortOnWindows, TheLineTakesTheRateWithoutFlowControl) {
  app::ComPort port;
  OpenAt(port, 8, 1200, app::ComParity::Even, 2);
  ASSERT_TRUE(port.Open());
  const auto handle = reinterpret_cast<HANDLE>(port.NativeHandle());
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(handle, &dcb));
  EXPECT_EQ(dcb.BaudRate, 1200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);

  // A new rate while open reaches the line at once.
  port.SetBaud(9600);
  ASSERT_TRUE(GetCommState(handle, &dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
}

TEST(ComPortOnWindows, AMissingPortIsRefusedAndStaysClosed) {
  app::ComPort port;
  port.SetComNumber(7);
  EXPECT_THROW(port.SetOpen(true), app::ComPortError);
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.DeviceName(), "\\\\.\\COM7");
}

TEST(ComPortOnWindows, DataOperationsOnAClosedPortAreRefused) {
  app::ComPort port;
  EXPECT_THROW(port.CharReady(), app::ComPortError);
  EXPECT_THROW(port.GetChar(), app::ComPortError);
  EXPECT_THROW(port.PutChar(0x55), app::ComPortError);
  EXPECT_EQ(port.WriteRoom(), 0u);

  // And again once a port was open and closed.
  OpenAt(port, 8, 115200);
  port.SetOpen(false);
  EXPECT_FALSE(port.Open());
  EXPECT_THROW(port.PutChar(0x55), app::ComPortError);
}

std::vector<std::uint8_t> gToProbe;

probe::SendOutcome RecordChunk(std::int32_t count, const std::uint8_t* chunk,
                               std::uint32_t /*timeoutMs*/) {
  gToProbe.insert(gToProbe.end(), chunk, chunk + count);
  return probe::SendOutcome::kSent;
}

TEST(ComPortOnWindows, ATerminalFasterThanTheProbeIsTakenAFewBuffersATickAndNothingIsLost) {
  app::ComPort ours;
  app::ComPort terminal;
  OpenAt(ours, 8, 115200);
  OpenAt(terminal, 9, 115200);
  ASSERT_TRUE(ours.Open());
  ASSERT_TRUE(terminal.Open());
  usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
  gToProbe.clear();

  // The terminal wrote far more than one tick may take: all of it waits in
  // the driver before the first tick.
  const auto stream = RandomBytes(16 * 1024, 3);
  std::size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (sent < stream.size() && Clock::now() < deadline) {
    for (std::size_t room = terminal.WriteRoom(); room > 0 && sent < stream.size(); --room) {
      terminal.PutChar(stream[sent++]);
    }
    terminal.CharReady();  // hands the output to the driver
  }
  Sleep(500);

  std::size_t largestTick = 0;
  app::DataPump pump;
  while (gToProbe.size() < stream.size() && Clock::now() < deadline) {
    const std::size_t before = gToProbe.size();
    pump.Tick(ours, RecordChunk);
    largestTick = std::max(largestTick, gToProbe.size() - before);
    Sleep(1);
  }
  EXPECT_EQ(gToProbe, stream);
  EXPECT_LE(largestTick, (1 + app::ComPort::kRefillsPerDrain) * 1024u)
      << "one tick holds the window only for a few buffers";
}

TEST(ComPortOnWindows, AFullTransmitBufferRefusesTheNextByte) {
  app::ComPort port;
  OpenAt(port, 8, 1200);
  // Nothing reads COM9. The pair's buffers fill, then socat's, and once socat
  // can write no more it stops reading COM8's end: from then on nothing
  // drains, and the room the port reports stays none however often it tries
  // to hand its buffer on.
  std::size_t written = 0;
  int fullChecks = 0;
  for (int round = 0; round < 4096 && fullChecks < 3; ++round) {
    for (std::size_t room = port.WriteRoom(); room > 0; --room, ++written) {
      port.PutChar(0xA5);
    }
    if (port.WriteRoom() == 0) {
      Sleep(100);
      fullChecks = port.WriteRoom() == 0 ? fullChecks + 1 : 0;
    }
  }
  EXPECT_GT(written, 0u);
  ASSERT_EQ(port.WriteRoom(), 0u);
  EXPECT_THROW(port.PutChar(0xA5), app::ComPortError);
  const std::uint8_t run[4] = {1, 2, 3, 4};
  EXPECT_EQ(port.Write(run, sizeof run), 0u) << "a run takes no more than the room there is";
}

}  // namespace
