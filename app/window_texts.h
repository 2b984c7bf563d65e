#pragma once

// What the main window shows, and where, whatever draws it: the texts, the
// lists' entries, and the controls' places in the window's client area, in
// pixels. Each platform's window builds itself from these.

#include <cstdint>

#include "app/identity.h"

namespace app {

inline constexpr const char* kWindowCaption = LANTERNWAY_CAPTION;

// The status line.
inline constexpr const char* kStatusOpening = "Attempting to open port ...";
inline constexpr const char* kStatusOpen = "Open.";
inline constexpr const char* kStatusPortFailed = "Failed to Open COM Port.";
inline constexpr const char* kStatusProbeFailed =
    "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable.";
// The PC port went away during a run (adapter unplugged, the other end of a
// pty pair gone); the run waits for it to come back under its name, and the
// status line says "Open." again once it is.
inline constexpr const char* kStatusPortLost = "COM Port lost.";
// A pipe of the probe halted again each time its halt was cleared, and the
// run was ended.
inline constexpr const char* kStatusProbeStalled =
    "Tessaro USB stopped answering. Re-plug the DEMO board.";
// The probe went away during a run; the run goes on and takes the probe again
// when it is plugged back in, and the status line says "Open." once more.
// What the terminal sends meanwhile is dropped.
inline constexpr const char* kStatusProbeAway =
    "Tessaro USB unplugged. Plug DEMO board into PC via USB cable.";

// Said in a message after an open that found no probe, when a probe is
// plugged in but the USB driver library could not open it: why, and what to
// do. The status line still says kStatusProbeFailed.
inline constexpr const char* kProbeNoPermission =
    "Tessaro USB is plugged in, but this user may not open it. Install the udev rule "
    "60-lanternway.rules (see the README, \"Troubleshooting\"), then re-plug the DEMO board.";
inline constexpr const char* kProbeWithoutWinUsb =
    "Tessaro USB is plugged in, but WinUSB is not its driver. Bind WinUSB to it as WINUSB.txt "
    "in the program folder tells, then re-plug the DEMO board.";
inline constexpr const char* kProbeHeldElsewhere =
    "Tessaro USB is plugged in, but another program holds it. Close that program, then select "
    "Open Serial Port again.";
inline constexpr const char* kProbeNotOpened =
    "Tessaro USB is plugged in, but could not be opened. Re-plug the DEMO board.";
// The message for a kit status of why the probe could not be opened, on this
// host; null for success.
const char* UnopenedProbeAdvice(std::uint32_t reason);

inline constexpr const char* kHeading = "USB Serial : Embedded Tessaro or KESTRA/Voskar";
inline constexpr const char* kHomepageLink = "Halvern Homepage";
inline constexpr const char* kPortLabel = "to PC Port :";
inline constexpr const char* kBaudLabel = "Baud :";
inline constexpr const char* kBitsLabel = "Bits:";
inline constexpr const char* kParityLabel = "Parity :";
inline constexpr const char* kOpenCaption = "Open Serial Port";
inline constexpr const char* kCloseCaption = "Close Port";
inline constexpr const char* kRightsNotice = "Copyright (c) Halvern. All rights reserved.   ";

// The lists, in the order SettingsFromSelections reads their positions, and
// the entry each starts at.
inline constexpr const char* kPortEntries[] = {"COM1", "COM2", "COM3", "COM4",
                                               "COM5", "COM6", "COM7", "COM8"};
inline constexpr const char* kBaudEntries[] = {"1200",  "2400",  "4800",  "9600",
                                               "19200", "38400", "57600", "115200"};
inline constexpr const char* kBitsEntries[] = {"8", "9"};
inline constexpr const char* kParityEntries[] = {"None", "Even", "Odd"};
inline constexpr int kInitialPort = 7;    // COM8
inline constexpr int kInitialBaud = 7;    // 115200
inline constexpr int kInitialBits = 0;    // 8
inline constexpr int kInitialParity = 0;  // None

inline constexpr const char* const kHelpLines[] = {
    "This Lanternway utility allows serial traffic from the Embedded USB Tessaro or KESTRA/Voskar "
    "to be sent to ",
    "and from a real or virtual serial port on the PC. Choose the port that you would like to "
    "connect to the Embedded ",
    "Tessaro/KESTRA/Voskar and select Open Serial Port.",
    "",
    "A virtual serial driver, such as \"Eterlogic VSPE\", can create a \"pair\" of virtual serial "
    "ports on the PC which are ",
    "connected together, such as COM7 and COM8. If this Lanternway utility was to direct USB "
    "traffic to ",
    "COM7, another application on the PC can interact with this serial stream of data on COM8. In "
    "this way, any application ",
    "on the PC can use the USB serial port which exists on the Embedded USB Tessaro/KESTRA/Voskar.",
};

// The web addresses behind the logo, the badge and the homepage link.
extern const char* const kMakerUrl;
extern const char* const kVendorUrl;

struct Box {
  int left;
  int top;
  int width;
  int height;
};

// The client area at start (888 x 307 with the window's frame) and its three
// bands: the top band with the controls, the help text, the rights notice.
inline constexpr int kClientWidth = 872;
inline constexpr int kClientHeight = 268;
inline constexpr int kTopBandHeight = 113;
inline constexpr int kBottomBandHeight = 31;
inline constexpr int kLogoWidth = 132;   // the maker's logo, at the left
inline constexpr int kBadgeWidth = 187;  // the partner badge, at the right
inline constexpr int kPictureHeight = 111;

// In the top band. A label's right edge and top are given where it is
// right-aligned to its list.
inline constexpr Box kPortList{193, 33, 80, 21};
inline constexpr Box kBaudList{193, 58, 64, 21};
inline constexpr Box kBitsList{343, 32, 40, 21};
inline constexpr Box kParityList{343, 58, 64, 21};
inline constexpr Box kOpenButton{460, 30, 119, 56};
inline constexpr Box kCloseButton{582, 30, 90, 56};
inline constexpr Box kStatusLine{251, 88, 400, 16};
struct Place {
  int x;
  int y;
};
inline constexpr Place kHeadingAt{115, 11};
inline constexpr Place kHomepageLinkAt{460, 10};
inline constexpr Place kPortLabelRightTop{186, 35};
inline constexpr Place kBaudLabelRightTop{186, 60};
inline constexpr Place kBitsLabelRightTop{338, 34};
inline constexpr Place kParityLabelRightTop{338, 60};
inline constexpr Place kRightsNoticeAt{6, 9};  // in the bottom band

// The texts' font, and the families that stand in for it where it is not
// installed, in the order they are tried.
inline constexpr const char* kTextFonts[] = {"MS Sans Serif", "Arial", "Liberation Sans",
                                             "DejaVu Sans Condensed", "Sans Serif"};

// Colours, as 0xRRGGBB.
inline constexpr std::uint32_t kBottomBandColor = 0x1801C1;
inline constexpr std::uint32_t kLinkHighlight = 0x000040;

}  // namespace app
