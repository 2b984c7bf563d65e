/*
 * Binds the simulated driver library's KitSim_ control functions by name into one shared table,
 * and turns their status answers into exceptions so tests see plain values. KitSimCopy makes a
 * fresh temporary folder and copies the built library into it under the manager library's name. It
 * loads that copy through usb::LoadDriverLibrary and wraps the loaded handle in a KitSim with
 * recording on. Its destructor unloads the library before deleting the folder. Call logs are read
 * entry by entry through CallCount and GetCall.
 */
#include "tests/support/kit_sim.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "usb/driver_library.h"

namespace kitsim {

// One list of the control functions, expanded into the slots of Functions and into their
// resolution, so a name added here gets both.
#define KITSIM_CONTROL_FUNCTIONS(X) \
  X(DescribeDesign)                 \
  X(AddProbe)                       \
  X(RemoveProbe)                    \
  X(Plug)                           \
  X(Unplug)                         \
  X(SetOfferedInterface)            \
  X(SetStatus)                      \
  X(FailTransfers)                  \
  X(SetHalt)                        \
  X(SetStatusByte)                  \
  X(SetStatusReply)                 \
  X(FeedTarget)                     \
  X(QueueReply)                     \
  X(ReadTargetOutput)               \
  X(GetLine)                        \
  X(SetPacing)                      \
  X(SetRecording)                   \
  X(CallCount)                      \
  X(GetCall)                        \
  X(ClearRecords)                   \
  X(WaitPending)                    \
  X(WaitCalls)                      \
  X(WaitTargetOutput)               \
  X(SetAttachMode)                  \
  X(OpenDriverCount)                \
  X(Reset)

struct KitSim::Functions {
#define KITSIM_SLOT(name) decltype(&KitSim_##name) name = nullptr;
  KITSIM_CONTROL_FUNCTIONS(KITSIM_SLOT)
#undef KITSIM_SLOT
};

namespace {

// Throws before touching the slot when the symbol is missing. memcpy carries the data pointer into
// a function pointer of the same size.
template <class Function>
void Resolve(platform::LibraryHandle library, const char* name, Function& slot) {
  void* address = platform::ResolveSymbol(library, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("the simulated kit library lacks ") + name);
  }
  static_assert(sizeof slot == sizeof address);
  std::memcpy(&slot, &address, sizeof slot);
}

void Check(std::int32_t result, const char* what) {
  if (result != KITSIM_OK) {
    throw std::logic_error(std::string(what) + " answered " + std::to_string(result));
  }
}

// A timeout is an ordinary false; any other answer but KITSIM_OK throws through Check.
bool Waited(std::int32_t result, const char* what) {
  if (result == KITSIM_TIMED_OUT) {
    return false;
  }
  Check(result, what);
  return true;
}

}  // namespace

KitSim::KitSim(platform::LibraryHandle library) {
  // The table is filled in a local first, so functions_ is only ever set to a table with every
  // slot resolved.
  auto functions = std::make_shared<Functions>();
#define KITSIM_RESOLVE(name) Resolve(library, "KitSim_" #name, functions->name);
  KITSIM_CONTROL_FUNCTIONS(KITSIM_RESOLVE)
#undef KITSIM_RESOLVE
  functions_ = std::move(functions);
}

KitSimDesign KitSim::Describe(Design design) const {
  KitSimDesign description{};
  Check(functions_->DescribeDesign(static_cast<std::uint32_t>(design), &description),
        "KitSim_DescribeDesign");
  return description;
}

ProbeId KitSim::AddProbe(Design design) const {
  const ProbeId probe = functions_->AddProbe(static_cast<std::uint32_t>(design));
  // The library answers 0 for a design it refuses, which becomes an exception rather than an id.
  if (probe == 0) {
    throw std::logic_error("KitSim_AddProbe refused the design");
  }
  return probe;
}

ProbeId KitSim::PlugNew(Design design) const {
  const ProbeId probe = AddProbe(design);
  Plug(probe);
  return probe;
}

void KitSim::Remove(ProbeId probe) const {
  Check(functions_->RemoveProbe(probe), "KitSim_RemoveProbe");
}

void KitSim::Plug(ProbeId probe) const {
  Check(functions_->Plug(probe), "KitSim_Plug");
}

void KitSim::Unplug(ProbeId probe) const {
  Check(functions_->Unplug(probe), "KitSim_Unplug");
}

void KitSim::SetOfferedInterface(ProbeId probe, std::uint32_t interfaceNumber) const {
  Check(functions_->SetOfferedInterface(probe, interfaceNumber), "KitSim_SetOfferedInterface");
}

void KitSim::SetStatus(ProbeId probe, Switch which, KitStatus status) const {
  Check(functions_->SetStatus(probe, static_cast<std::uint32_t>(which), status),
        "KitSim_SetStatus");
}

void KitSim::FailTransfers(ProbeId probe, std::uint32_t pipe, std::uint32_t count,
                           KitStatus status) const {
  Check(functions_->FailTransfers(probe, pipe, count, status), "KitSim_FailTransfers");
}

void KitSim::SetHalt(ProbeId probe, std::uint32_t pipe, std::uint32_t mode) const {
  Check(functions_->SetHalt(probe, pipe, mode), "KitSim_SetHalt");
}

void KitSim::SetStatusByte(ProbeId probe, std::uint8_t statusByte) const {
  Check(functions_->SetStatusByte(probe, statusByte), "KitSim_SetStatusByte");
}

void KitSim::SetStatusReply(ProbeId probe, bool replies) const {
  Check(functions_->SetStatusReply(probe, replies ? 1 : 0), "KitSim_SetStatusReply");
}

void KitSim::FeedTarget(ProbeId probe, const Bytes& bytes) const {
  Check(functions_->FeedTarget(probe, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
        "KitSim_FeedTarget");
}

void KitSim::QueueReply(ProbeId probe, const Bytes& bytes) const {
  Check(functions_->QueueReply(probe, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
        "KitSim_QueueReply");
}

Bytes KitSim::TakeTargetOutput(ProbeId probe) const {
  Bytes output;
  std::uint8_t chunk[256];
  std::uint32_t count = 0;
  // Reads 256-byte chunks until one comes back short. E.g. 600 bytes waiting take reads of 256,
  // 256 and 88. Exactly 512 take a third read that returns 0.
  do {
    Check(functions_->ReadTargetOutput(probe, chunk, sizeof chunk, &count),
          "KitSim_ReadTargetOutput");
    output.insert(output.end(), chunk, chunk + count);
  } while (count == sizeof chunk);
  return output;
}

Line KitSim::LineSettings(ProbeId probe) const {
  KitSimLine line{};
  Check(functions_->GetLine(probe, &line), "KitSim_GetLine");
  // Any nonzero set value from the library reads as true.
  return Line{line.set != 0, line.divisor, line.flags};
}

void KitSim::SetPacing(ProbeId probe, std::uint32_t bytesPerSecond) const {
  Check(functions_->SetPacing(probe, bytesPerSecond), "KitSim_SetPacing");
}

void KitSim::SetRecording(bool on) const {
  Check(functions_->SetRecording(on ? 1 : 0), "KitSim_SetRecording");
}

std::vector<Call> KitSim::Calls(ProbeId probe) const {
  std::uint32_t count = 0;
  Check(functions_->CallCount(probe, &count), "KitSim_CallCount");
  std::vector<Call> calls;
  // One KitSimCall, reused for every entry read.
  auto logged = std::make_unique<KitSimCall>();
  for (std::uint32_t index = 0; index < count; ++index) {
    // The log may have been cleared meanwhile; what was read stands.
    if (functions_->GetCall(probe, index, logged.get()) != KITSIM_OK) {
      break;
    }
    // data starts empty and is filled only for writes below.
    Call call{logged->kind, logged->device, logged->arg0, logged->arg1, logged->status, {}};
    if (call.kind == KITSIM_CALL_WRITE) {
      // arg1 of a write is taken as its length, capped at KITSIM_MAX_FRAME. E.g. a 5-byte write
      // copies 5 bytes, a longer one only the cap's worth.
      call.data.assign(logged->data, logged->data + std::min(call.arg1, KITSIM_MAX_FRAME));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Bytes> KitSim::Frames(ProbeId probe) const {
  std::vector<Bytes> frames;
  for (Call& call : Calls(probe)) {
    // Writes the probe failed stay out of the frames and show up only in Calls.
    if (call.kind == KITSIM_CALL_WRITE && call.status == KIT_SUCCESS) {
      frames.push_back(std::move(call.data));
    }
  }
  return frames;
}

void KitSim::ClearRecords(ProbeId probe) const {
  Check(functions_->ClearRecords(probe), "KitSim_ClearRecords");
}

bool KitSim::WaitPending(ProbeId probe, std::uint32_t pipe, std::uint32_t timeoutMs) const {
  return Waited(functions_->WaitPending(probe, pipe, timeoutMs), "KitSim_WaitPending");
}

bool KitSim::WaitCalls(ProbeId probe, std::uint32_t count, std::uint32_t timeoutMs) const {
  return Waited(functions_->WaitCalls(probe, count, timeoutMs), "KitSim_WaitCalls");
}

bool KitSim::WaitTargetOutput(ProbeId probe, std::uint32_t count, std::uint32_t timeoutMs) const {
  return Waited(functions_->WaitTargetOutput(probe, count, timeoutMs), "KitSim_WaitTargetOutput");
}

void KitSim::SetAttachMode(AttachMode mode) const {
  Check(functions_->SetAttachMode(static_cast<std::uint32_t>(mode)), "KitSim_SetAttachMode");
}

std::uint32_t KitSim::OpenDrivers() const {
  std::uint32_t count = 0;
  Check(functions_->OpenDriverCount(&count), "KitSim_OpenDriverCount");
  return count;
}

void KitSim::Reset() const {
  functions_->Reset();
}

std::string BuiltLibraryPath() {
  return KIT_SIM_LIBRARY;
}

KitSimCopy::KitSimCopy(const std::string& library) {
  namespace fs = std::filesystem;
  // Folder names join two random numbers. create_directory is false when the name exists already,
  // so another is tried. The 102nd failure in a row throws.
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; folder_.empty(); ++attempt) {
    const fs::path candidate =
        base / ("lanternway-kitsim-" + std::to_string(random()) + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      folder_ = candidate;
    } else if (attempt > 100) {
      throw std::runtime_error("no fresh folder under " + base.string());
    }
  }
  try {
    // A failed copy throws filesystem_error, which the catch below cleans up after like any other
    // failure.
    fs::copy_file(library, libraryPath());
    if (!usb::LoadDriverLibrary(libraryPath().string())) {
      throw std::runtime_error("the kit library did not bind: " + libraryPath().string());
    }
    sim_ = std::make_unique<KitSim>(usb::TheDriverLibrary().handle);
    sim_->SetRecording(true);
  } catch (...) {
    // Unloading also covers a load that succeeded before KitSim or SetRecording threw; the folder
    // goes with the copied file.
    usb::UnloadDriverLibrary();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

KitSimCopy::~KitSimCopy() {
  // The library is unloaded before the folder goes, since a file still loaded can refuse deletion.
  // Errors from remove_all are ignored, so the destructor does not throw.
  usb::UnloadDriverLibrary();
  usb::TheDriverLibrary().libraryPath.clear();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path KitSimCopy::libraryPath() const {
  // The copy carries usb::kManagerLibraryName, the same name the constructor copies to and loads
  // from.
  return folder_ / usb::kManagerLibraryName;
}

}  // namespace kitsim
