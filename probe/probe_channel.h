#pragma once

// Opening and closing the probe's serial channel: find and attach a probe,
// configure its UART, check its firmware's channel level (resetting a maker's
// probe that fails it), and start the receive thread.

#include <cstdint>

namespace probe {

inline constexpr const char* kFirmwareUpdateText =
    "The firmware of the DEMO board needs to be updated. Please close any open "
    "debugger/programmer application currently connected to the DEMO board.";
inline constexpr const char* kReplugNoticeText =
    "Debug connection found. Virtual Serial connection not found. Potential virtual serial "
    "driver problem. Please unplug and re-plug the DEMO Board USB connection. ";

inline constexpr std::int32_t kDrainReadTimeoutMs = 200;
// The drain of stale replies ends at the first quiet read, and at the latest
// after this long, so that a probe that never falls quiet cannot hold the open.
inline constexpr std::int64_t kDrainLimitUs = 1'000'000;
inline constexpr std::int32_t kStatusReadTimeoutMs = 500;
inline constexpr std::uint32_t kClosePauseMs = 100;
// The most devices with the same ids whose channel an open asks.
inline constexpr int kMostDevicesTried = 8;

// True when a probe is open, its UART configured and the receive thread runs.
// The parity letter is 'N', 'E' or 'O'; data bits 9 selects 9 bits, else 8.
bool OpenProbeChannel(std::int32_t baud, char parity, std::uint16_t dataBits);
// Sets the line of the open run's probe again, on the window's thread: the
// run keeps the new line (a probe that comes back during the run gets it, not
// the one the run opened with) and the SetLine frame goes out now, within
// `timeoutMs`. False when the channel is not open (nothing changes) or the
// frame could not be written (the line is kept all the same).
bool ChangeProbeLine(std::int32_t baud, char parity, std::uint16_t dataBits,
                     std::uint32_t timeoutMs);
// Stops the receive thread, sends Stop when the channel was open and closes the
// probe link; safe in any state. Lets the window process messages once.
void CloseProbeChannel();

}  // namespace probe
