// The message after an open that found no probe, for each reason the USB
// driver library gives, on this host: the remedy differs between Linux (the
// udev rule) and Windows (WinUSB bound to the probe, or another program that
// holds it).
#include <gtest/gtest.h>

#include <string>

#include "app/window_texts.h"
#include "usb/kit_api.h"

namespace {

TEST(UnopenedProbeAdvice, NamesTheRemedyOnThisHost) {
#if defined(_WIN32)
  const char* const kWithoutPermission = app::kProbeHeldElsewhere;
  const char* const kWithoutDriver = app::kProbeWithoutWinUsb;
#else
  const char* const kWithoutPermission = app::kProbeNoPermission;
  const char* const kWithoutDriver = app::kProbeNotOpened;
#endif
  const struct {
    KitStatus reason;
    const char* advice;
  } cases[] = {
      {KIT_ACCESS_DENIED, kWithoutPermission}, {KIT_NOT_SUPPORTED, kWithoutDriver},
      {KIT_BUSY, app::kProbeHeldElsewhere},    {KIT_FAILED, app::kProbeNotOpened},
      {KIT_DEVICE_GONE, app::kProbeNotOpened},
  };
  for (const auto& c : cases) {
    const char* advice = app::UnopenedProbeAdvice(c.reason);
    ASSERT_NE(advice, nullptr) << std::hex << c.reason;
    EXPECT_STREQ(advice, c.advice) << std::hex << c.reason;
  }
  EXPECT_EQ(app::UnopenedProbeAdvice(KIT_SUCCESS), nullptr);
  EXPECT_NE(std::string(app::kProbeWithoutWinUsb).find("WINUSB.txt"), std::string::npos);
}

}  // namespace
