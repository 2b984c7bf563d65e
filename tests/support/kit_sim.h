#pragma once

// The simulated driver library as test suites use it: KitSimCopy lays the
// built library out as "<fresh folder>/QVUSBMGR.DLL" and binds it through the
// program's own usb::LoadDriverLibrary; KitSim wraps the library's KitSim_
// control functions. Link lanternway_kit_sim_testing to use them.
//
// Control calls with an unknown probe id or a bad argument throw
// std::logic_error, so a test that misuses the simulation fails loudly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/kit-sim/kit_sim_control.h"
#include "platform/dynamic_library.h"
#include "usb/kit_api.h"

namespace kitsim {

enum class Design : std::uint32_t {
  kMakersProbe = KITSIM_DESIGN_MAKER,
  kOpenA = KITSIM_DESIGN_OPEN_A,
  kOpenB = KITSIM_DESIGN_OPEN_B,
};

// Which call's answer KitSim::SetStatus sets.
enum class Switch : std::uint32_t {
  // The first WDU_SetInterface(the probe's interface, 0) through a handle.
  kCapture = KITSIM_SWITCH_CAPTURE,
  // Every later WDU_SetInterface through it, whatever its values.
  kFinalInterface = KITSIM_SWITCH_FINAL_INTERFACE,
  kResetOut = KITSIM_SWITCH_RESET_OUT,
  kResetIn = KITSIM_SWITCH_RESET_IN,
  // Opening the device: present, but never offered.
  kOpen = KITSIM_SWITCH_OPEN,
};

enum class AttachMode : std::uint32_t {
  kAsync = KITSIM_ATTACH_ASYNC,
  kInitWaits = KITSIM_ATTACH_INIT_WAITS,
};

using ProbeId = std::uint32_t;

inline constexpr std::uint32_t kPacingFollowsLine = KITSIM_PACING_FOLLOWS_LINE;
using Bytes = std::vector<std::uint8_t>;

// One entry of a probe's call log (see KITSIM_CALL_* for the fields).
struct Call {
  std::uint32_t kind = 0;
  KitDeviceHandle device = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  KitStatus status = 0;
  Bytes data;  // a write's bytes (at most KITSIM_MAX_FRAME)
  bool operator==(const Call&) const = default;
};

struct Line {
  bool set = false;
  std::uint16_t divisor = 0;
  std::uint8_t flags = 0;
};

class KitSim {
 public:
  // Resolves every control function from the loaded library; throws
  // std::runtime_error when one is missing.
  explicit KitSim(platform::LibraryHandle library);

  KitSimDesign Describe(Design design) const;

  ProbeId AddProbe(Design design) const;
  // AddProbe and Plug in one.
  ProbeId PlugNew(Design design) const;
  void Remove(ProbeId probe) const;
  void Plug(ProbeId probe) const;
  void Unplug(ProbeId probe) const;
  // KITSIM_DESIGN_INTERFACE offers the design's own number again.
  void SetOfferedInterface(ProbeId probe, std::uint32_t interfaceNumber) const;

  void SetStatus(ProbeId probe, Switch which, KitStatus status) const;
  void FailTransfers(ProbeId probe, std::uint32_t pipe, std::uint32_t count,
                     KitStatus status) const;
  // KITSIM_HALT_*: the pipe stalls until cleared, or whatever clears it.
  void SetHalt(ProbeId probe, std::uint32_t pipe, std::uint32_t mode) const;

  void SetStatusByte(ProbeId probe, std::uint8_t statusByte) const;
  void SetStatusReply(ProbeId probe, bool replies) const;
  void FeedTarget(ProbeId probe, const Bytes& bytes) const;
  void QueueReply(ProbeId probe, const Bytes& bytes) const;
  // Takes everything data frames sent to the target so far.
  Bytes TakeTargetOutput(ProbeId probe) const;
  Line LineSettings(ProbeId probe) const;
  // A fixed pace for the probe's UART, both ways (0: none), or
  // kPacingFollowsLine: the rate the program's line settings give, as at first.
  void SetPacing(ProbeId probe, std::uint32_t bytesPerSecond) const;

  // Whether the call log takes calls (off at load; KitSimCopy turns it on).
  void SetRecording(bool on) const;

  std::vector<Call> Calls(ProbeId probe) const;
  // The bytes of every write the probe accepted, in order.
  std::vector<Bytes> Frames(ProbeId probe) const;
  void ClearRecords(ProbeId probe) const;

  // Waits without sleeping; false when timeoutMs passed first.
  bool WaitPending(ProbeId probe, std::uint32_t pipe, std::uint32_t timeoutMs) const;
  bool WaitCalls(ProbeId probe, std::uint32_t count, std::uint32_t timeoutMs) const;
  bool WaitTargetOutput(ProbeId probe, std::uint32_t count, std::uint32_t timeoutMs) const;

  void SetAttachMode(AttachMode mode) const;
  // Drivers opened by WDU_Init and not yet closed by WDU_Uninit.
  std::uint32_t OpenDrivers() const;
  void Reset() const;

 private:
  struct Functions;
  std::shared_ptr<const Functions> functions_;
};

// The library built by this tree (lanternway_kit_sim).
std::string BuiltLibraryPath();

// A copy of the simulated library bound as the program's driver library, in a
// folder of its own that goes away with it. Each copy is a fresh simulation,
// with its call log on.
class KitSimCopy {
 public:
  // Throws std::runtime_error when the copy does not bind.
  explicit KitSimCopy(const std::string& library = BuiltLibraryPath());
  // Unbinds the library and deletes the folder. Close every driver first: a
  // driver still open keeps its copy loaded, threads and all.
  ~KitSimCopy();
  KitSimCopy(const KitSimCopy&) = delete;
  KitSimCopy& operator=(const KitSimCopy&) = delete;

  const KitSim& sim() const { return *sim_; }
  const std::filesystem::path& folder() const { return folder_; }
  // "<folder>/QVUSBMGR.DLL".
  std::filesystem::path libraryPath() const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<KitSim> sim_;
};

}  // namespace kitsim
