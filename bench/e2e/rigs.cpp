/*
 * Builds and tears down the two setups that are measured. BridgeRig copies the kit-sim library
 * into a fresh folder, points the program path at it and keeps the library loaded. It plugs in a
 * simulated probe, links COM8 in that folder to a new pty and opens a run from an offscreen
 * window. SocatRig spawns socat and opens the two ptys it links into a temporary folder. Both
 * constructors run Open or Start and, if that throws, run Close or Stop before rethrowing, so
 * teardown must handle every half-built state.
 */
#include "bench/e2e/rigs.h"

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/qt/main_window.h"
#include "platform/program_path.h"
#include "tests/support/kit_sim.h"
#include "usb/driver_library.h"

namespace bench {

// ---- The bridge. ----

BridgeRig::Pin::~Pin() {
  if (handle != nullptr) platform::CloseLibrary(handle);
}

// The path is saved before Open changes it, so that Close can restore it.
BridgeRig::BridgeRig() : savedProgramPath_(platform::ProgramPath()) {
  try {
    Open();
  } catch (...) {
    Close();
    throw;
  }
}

BridgeRig::~BridgeRig() {
  Close();
}

void BridgeRig::Open() {
  copy_ = std::make_unique<kitsim::KitSimCopy>();
  // The program's folder becomes the copy's folder, where COM8 is created below.
  platform::SetProgramPath((copy_->folder() / "lanternway").string());
  // pin_ is declared before copy_, so on destruction the handle is closed only after the copy is
  // gone.
  pin_.handle = platform::OpenLibrary(copy_->libraryPath().string());
  calls_ = KitSimCalls::Resolve(pin_.handle);
  // A call log would keep every frame of the run.
  calls_.setRecording(0);
  copy_->sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
  probe_ = copy_->sim().PlugNew(kitsim::Design::kMakersProbe);
  target_ = std::make_unique<TargetEnd>(calls_, probe_);

  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // The slave is set raw and non-blocking and then closed. The program reaches it again through
  // the COM8 link to its path.
  MakeRawNonBlocking(slave);
  close(slave);
  MakeRawNonBlocking(master);
  terminal_ = std::make_unique<PtyEnd>(master);
  std::filesystem::create_symlink(name, copy_->folder() / "COM8");

  form_ = std::make_unique<app::TForm1>();
  form_->show();
  form_->startbuttonClick();
  // The thrown text comes from the window's status label. The constructor's catch then runs Close.
  if (!form_->TheBridge().PcPortOpened) {
    throw std::runtime_error("the run did not open: " +
                             form_->Attemptingtoopenlabel->text().toStdString());
  }
}

void BridgeRig::Close() {
  if (form_ != nullptr) {
    // Disconnecting a connection that was never made does nothing, so this is harmless before
    // WatchTicks.
    QObject::disconnect(tickWatch_);
    // The Close button is used only for a run that opened.
    if (form_->TheBridge().PcPortOpened) form_->CloseButtonClick();
    form_->close();  // ends whatever is still open and releases the library
    form_.reset();
  }
  if (copy_ != nullptr) {
    usb::BindDriverLibrary();  // for the simulation's own clean-up
    copy_.reset();
  }
  platform::SetProgramPath(savedProgramPath_);
}

void BridgeRig::WatchTicks() {
  // Drops any earlier watch so that a second WatchTicks does not count each tick twice.
  QObject::disconnect(tickWatch_);
  ticks_ = {};
  lastTick_.reset();
  tickWatch_ = QObject::connect(form_->Timer1, &platform::TickTimer::timeout, [this] {
    const auto now = std::chrono::steady_clock::now();
    ++ticks_.count;
    if (lastTick_) {
      // The first tick only sets lastTick_, so n ticks give n-1 intervals.
      ticks_.intervals.push_back(std::chrono::duration<double>(now - *lastTick_).count());
    }
    lastTick_ = now;
  });
}

BridgeRig::Ticks BridgeRig::TakeTicks() {
  QObject::disconnect(tickWatch_);
  // Returns the totals and leaves them empty for the next watch.
  return std::exchange(ticks_, {});
}

void BridgeRig::SetPacing(std::uint32_t bytesPerSecond) {
  // Any status other than KITSIM_OK throws.
  if (calls_.setPacing(probe_, bytesPerSecond) != KITSIM_OK) {
    throw std::runtime_error("KitSim_SetPacing refused");
  }
}

// ---- socat. ----

SocatRig::SocatRig() {
  try {
    Start();
  } catch (...) {
    Stop();
    throw;
  }
}

void SocatRig::Start() {
  // mkdtemp replaces the XXXXXX in place, so the path is made as a mutable std::string.
  std::string pattern = (std::filesystem::temp_directory_path() / "lanternway-bench-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  const std::filesystem::path terminal = folder_ / "terminal";
  const std::filesystem::path far = folder_ / "far";
  pid_ = Spawn(
      {"socat", "pty,raw,echo=0,link=" + terminal.string(), "pty,raw,echo=0,link=" + far.string()});
  if (pid_ < 0) throw std::runtime_error("socat did not start");
  // socat creates its links some time after it starts. This polls every 10 ms, for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(terminal) || !std::filesystem::exists(far)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("socat made no ptys within 5 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int terminalFd = OpenRawPty(terminal.string());
  const int farFd = OpenRawPty(far.string());
  terminal_ = std::make_unique<PtyEnd>(terminalFd);
  target_ = std::make_unique<PtyEnd>(farFd);
  if (terminalFd < 0 || farFd < 0) throw std::runtime_error("socat's ptys did not open");
}

SocatRig::~SocatRig() {
  Stop();
}

bool SocatRig::Stop() {
  bool ended = true;
  if (pid_ > 0) {
    // SIGTERM, then SIGKILL after 5 s. Resetting pid_ keeps the destructor from reaping again
    // after an explicit Stop.
    ended = Reap(pid_, SIGTERM, 5);
    pid_ = -1;
  }
  terminal_.reset();
  target_.reset();
  std::error_code ignored;
  // The error_code overload does not throw. folder_ is empty when mkdtemp failed.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  return ended;
}

}  // namespace bench
