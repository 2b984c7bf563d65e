#pragma once

// The two ends of a measured path, as the measuring code writes and reads
// them: a pty (the terminal's side, and socat's far end) or the simulated
// probe's target (the bridge's far end, through the KitSim_ control calls).

#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/kit-sim/kit_sim_control.h"
#include "platform/dynamic_library.h"

namespace bench {

class End {
 public:
  virtual ~End() = default;
  // Writes all `count` bytes, waiting for room; false when the end failed or
  // took nothing for several seconds.
  virtual bool Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Up to `capacity` bytes; 0 when none arrived within `timeoutMs`.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
};

// A file descriptor of a pty, non-blocking; closed with the end.
class PtyEnd final : public End {
 public:
  explicit PtyEnd(int fd);
  ~PtyEnd() override;
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  bool Write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override;

 private:
  int fd_;
};

// Opens a pty device raw and non-blocking; -1 on failure.
int OpenRawPty(const std::string& path);
// Puts an open pty raw and makes it non-blocking.
void MakeRawNonBlocking(int fd);

// The control calls the measuring code uses, from a loaded kit-sim.
struct KitSimCalls {
  decltype(&KitSim_FeedTarget) feedTarget = nullptr;
  decltype(&KitSim_ReadTargetOutput) readTargetOutput = nullptr;
  decltype(&KitSim_WaitTargetOutput) waitTargetOutput = nullptr;
  decltype(&KitSim_SetPacing) setPacing = nullptr;
  decltype(&KitSim_SetRecording) setRecording = nullptr;

  // Throws std::runtime_error when one is missing.
  static KitSimCalls Resolve(platform::LibraryHandle library);
};

// The target behind a simulated probe: writing feeds its UART, reading takes
// what data frames brought to it.
class TargetEnd final : public End {
 public:
  TargetEnd(const KitSimCalls& calls, std::uint32_t probe) : calls_(calls), probe_(probe) {}

  bool Write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override;

 private:
  KitSimCalls calls_;
  std::uint32_t probe_;
};

}  // namespace bench
