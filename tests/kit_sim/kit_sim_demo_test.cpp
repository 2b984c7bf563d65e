// The demo: its configuration beside the library, read at the first WDU_Init,
// and the targets it plays while a driver is open.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/kit-sim/demo_config.h"
#include "tests/kit_sim/kit_sim_fixture.h"
#include "tests/support/host_process.h"

namespace kitsim::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const DemoConfig& config) {
  std::vector<std::string> names;
  for (const probemodel::ProbeDesign* design : config.probes) names.emplace_back(design->name);
  return names;
}

// ---- Reading the configuration. ----

TEST(DemoConfig, NamesProbesOneALineAndTellsWhatItDoesNotUnderstand) {
  const struct {
    const char* what;
    const char* text;
    std::vector<std::string> probes;
    std::optional<std::uint32_t> pacing;
    std::vector<std::string> complaints;
  } cases[] = {
      {"empty", "", {"maker"}, {}, {}},
      {"every name",
       "maker\nkestra\nvoskar\nopen-a\nopen-b\n",
       {"maker", "kestra", "voskar", "kestra", "voskar"},
       {},
       {}},
      {"CRLF, blanks, comments and no last line end",
       "# the bench\r\n\r\n  kestra  \r\n\t\r\nvoskar # the other one\r\nmaker",
       {"kestra", "voskar", "maker"},
       {},
       {}},
      {"only comments", "# nothing here\n#maker\n", {"maker"}, {}, {}},
      {"pacing", "pacing 0\nmaker\n", {"maker"}, 0u, {}},
      {"pacing back to the line", "pacing 500\npacing line\nmaker\n", {"maker"}, {}, {}},
      {"what it does not understand",
       "maker\nMaker\nkestra voskar\n\npacing fast\npacing\npacing 12x\nvoskar\n",
       {"maker", "kestra", "voskar"},
       {},
       {"demo.conf:2: \"Maker\" names no probe design (maker, kestra or voskar); line ignored",
        "demo.conf:3: one probe a line; \"voskar\" and what follows it ignored",
        "demo.conf:5: pacing takes a rate in bytes a second or \"line\"; line ignored",
        "demo.conf:6: pacing takes a rate in bytes a second or \"line\"; line ignored",
        "demo.conf:7: pacing takes a rate in bytes a second or \"line\"; line ignored"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> complaints;
    const DemoConfig config = ParseDemoConfig(row.text, "demo.conf", complaints);
    EXPECT_EQ(Names(config), row.probes);
    EXPECT_EQ(config.pacing, row.pacing);
    EXPECT_EQ(complaints, row.complaints);
  }
}

class DemoConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("lanternway-demo-config-" + std::to_string(lanternway::testing::ProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Reads the configuration at `path` on a thread of its own. Should the read
  // wait on a FIFO after all, a writer comes and goes after a while, so that
  // the test fails instead of hanging.
  static std::optional<DemoConfig> ReadWithoutHanging(const std::string& path,
                                                      std::vector<std::string>& complaints) {
    auto reading = std::async(std::launch::async, [&] { return ReadDemoConfig(path, complaints); });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on " << path;
      std::ofstream writer(path);
    }
    return reading.get();
  }

  fs::path folder_;
};

TEST_F(DemoConfigFileTest, OnlyARegularFileIsReadAndAnythingElseGivesOneMakersProbe) {
  const fs::path file = folder_ / "file.conf";
  std::ofstream(file) << "voskar\r\n";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> probes;
    const char* complaint;
  };
  std::vector<Case> cases = {
      {"a regular file", file.string(), {"voskar"}, nullptr},
      {"a folder", folder_.string(), {"maker"}, "not a regular file"},
  };
  if (const auto device = lanternway::testing::NullDevice()) {
    cases.push_back({"a device", *device, {"maker"}, "not a regular file"});
  }
  if (const fs::path fifo = folder_ / "fifo.conf"; lanternway::testing::MakeFifo(fifo)) {
    cases.push_back({"a FIFO", fifo.string(), {"maker"}, "not a regular file"});
  }
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> complaints;
    const std::optional<DemoConfig> config = ReadWithoutHanging(row.path, complaints);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(Names(*config), row.probes);
    if (row.complaint == nullptr) {
      EXPECT_TRUE(complaints.empty()) << complaints.front();
    } else {
      ASSERT_EQ(complaints.size(), 1u);
      EXPECT_EQ(complaints[0].rfind(row.path + ": ", 0), 0u) << complaints[0];
      EXPECT_NE(complaints[0].find(row.complaint), std::string::npos) << complaints[0];
    }
  }
  std::vector<std::string> complaints;
  EXPECT_FALSE(ReadDemoConfig((folder_ / "absent.conf").string(), complaints).has_value());
  EXPECT_TRUE(complaints.empty()) << "no file, no demo, nothing to tell";
}

// ---- The demo in a loaded library. ----

class KitSimDemoTest : public KitSimTest {
 protected:
  void SetUp() override { sim_.SetAttachMode(AttachMode::kInitWaits); }

  fs::path ConfigPath() const { return copy_.folder() / "kitsim-demo.conf"; }

  // The probe the demo plugged in, opened by a driver of the test's.
  KitDeviceHandle OpenDemoProbe(KitDriverHandle* driver = nullptr) {
    Recorder& recorder = NewRecorder();
    const KitDriverHandle opened = Open(recorder);
    if (driver != nullptr) *driver = opened;
    const auto attaches = recorder.Attaches();
    if (attaches.size() != 1) {
      ADD_FAILURE() << attaches.size() << " probes offered";
      return 0;
    }
    EXPECT_EQ(attaches[0].info.productId, 0x0504) << "a maker's probe";
    return attaches[0].device;
  }

  static KitStatus Write(KitDeviceHandle device, Bytes frame) {
    frame.resize(64, 0);
    std::uint32_t transferred = 0;
    return usb::WDU_Transfer(device, 0x01, KIT_DIRECTION_WRITE, 0, frame.data(), 64, &transferred,
                             nullptr, kEventually);
  }

  // What the target sends, read until `text` is among it.
  static std::string ReadUntil(KitDeviceHandle device, const std::string& text) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventually);
    while (received.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::uint8_t packet[64] = {};
      std::uint32_t transferred = 0;
      if (usb::WDU_Transfer(device, 0x83, KIT_DIRECTION_READ, 0, packet, 64, &transferred, nullptr,
                            kShortTimeoutMs) == KIT_SUCCESS &&
          transferred >= 2 && packet[1] >= 2 && packet[1] <= transferred) {
        received.append(packet + 2, packet + packet[1]);
      }
    }
    return received;
  }
};

TEST_F(KitSimDemoTest, TheTargetEchoesAsBytesArriveAtTheLinesPaceWhileADriverIsOpen) {
  std::ofstream(ConfigPath()) << "maker\n";
  const int before = SettledThreadCount();
  for (const std::string word : {"ping", "pong"}) {
    SCOPED_TRACE(word);
    KitDriverHandle driver = 0;
    const KitDeviceHandle device = OpenDemoProbe(&driver);
    ASSERT_NE(device, 0u);
    EXPECT_TRUE(ThreadsBecome(before + 2)) << "the driver's thread and the target player";

    // 9600 baud (divisor 195 on the maker's clock): 961 bytes a second each way.
    ASSERT_EQ(Write(device, {0xAA, 5, 0, 0x00, 0xC3, 0x00}), KIT_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    Bytes data{0xAA, 4, static_cast<std::uint8_t>(word.size())};
    data.insert(data.end(), word.begin(), word.end());
    ASSERT_EQ(Write(device, data), KIT_SUCCESS);
    const std::string received = ReadUntil(device, word);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received.rfind(word, 0), 0u) << received;
    // Paced both ways: the last byte reaches the target four byte times
    // after the write, its echo the host one later.
    EXPECT_GE(took, std::chrono::milliseconds(5 * 1000 / 961));
    // And no later than that by much: a target that waited for its next line
    // (a second after the first WDU_Init, then every second) would answer with it.
    EXPECT_LT(took, std::chrono::milliseconds(500));

    Close(driver);
    EXPECT_EQ(sim_.OpenDrivers(), 0u);
    EXPECT_TRUE(ThreadsBecome(before)) << "a thread outlived the last WDU_Uninit";
  }
}

TEST_F(KitSimDemoTest, AFifoUnderTheConfigurationsNameIsToldAndNotWaitedOn) {
  // A host without FIFOs has a folder under the name instead.
  if (!lanternway::testing::MakeFifo(ConfigPath())) {
    ASSERT_TRUE(fs::create_directory(ConfigPath()));
  }
  std::atomic<bool> opened{false};
  std::thread rescue([&] {
    // Should WDU_Init wait on the FIFO after all, a writer ends its wait.
    for (int waited = 0; waited < 500 && !opened.load(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!opened.load()) {
      std::ofstream writer(ConfigPath());
    }
  });
  ::testing::internal::CaptureStderr();
  const KitDeviceHandle device = OpenDemoProbe();
  opened.store(true);
  const std::string told = ::testing::internal::GetCapturedStderr();
  rescue.join();
  EXPECT_NE(device, 0u) << "one maker's probe, as without a configuration that names one";
  EXPECT_NE(told.find(ConfigPath().string() + ": not a regular file"), std::string::npos) << told;
}

}  // namespace
}  // namespace kitsim::testing
