// The demo folder's simulated probe: plugged in at load, its target echoes
// and prints a line every second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"
#include "probe/receive_ring.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"

namespace {

namespace fs = std::filesystem;

// The copied library and the config file share one fresh temporary folder, so this test loads the
// simulation from its own path and not from the build tree.
TEST(DemoTarget, EchoesAndPrintsLines) {
  const fs::path folder = fs::path(::testing::TempDir()) / "lanternway-demo-target";
  // Removing the folder first drops anything an earlier run left in it.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(kitsim::BuiltLibraryPath(), folder / "QVUSBMGR.DLL");
  // The ofstream is a temporary and is destroyed at the end of this statement, so the file is
  // flushed and closed before the library beside it is loaded.
  std::ofstream(folder / "kitsim-demo.conf") << "maker\n";
  ASSERT_TRUE(usb::LoadDriverLibrary((folder / "QVUSBMGR.DLL").string()));
  {
    ASSERT_TRUE(probe::OpenProbeChannel(115200, 'N', 8));
    // Only the first four of these 64 bytes are sent; the rest stay zero.
    const std::uint8_t data[64] = {'p', 'i', 'n', 'g'};
    probe::SendProbeData(4, data);

    std::string received;
    // The loop polls for up to five seconds until both the echoed "ping" and the first printed
    // line are in `received`, emptying the ring on each pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           (received.find("ping") == std::string::npos ||
            received.find("Lanternway demo target: line 1\r\n") == std::string::npos)) {
      std::uint8_t byte = 0;
      while (probe::RingPop(byte)) received += static_cast<char>(byte);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(received.find("ping"), std::string::npos) << received;
    EXPECT_NE(received.find("Lanternway demo target: line 1\r\n"), std::string::npos) << received;
    // The channel is closed inside the block, before the driver library it was opened through is
    // unloaded.
    probe::CloseProbeChannel();
  }
  usb::UnloadDriverLibrary();
  fs::remove_all(folder);
}

}  // namespace
