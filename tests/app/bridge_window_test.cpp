// The window and the bridge in-process on the offscreen platform, with the
// simulated kit and real pty pairs as the PC ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <QApplication>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/qt/link_widgets.h"
#include "app/qt/main_window.h"
#include "app/window_texts.h"
#include "platform/program_path.h"
#include "platform/qt/qt_services.h"
#include "platform/testing/doubles.h"
#include "probe/channel_protocol.h"
#include "probe/receive_thread.h"
#include "tests/support/kit_sim.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_events.h"
#include "usb/driver_library.h"
#include "usb/probe_profile.h"

namespace {

using lanternway_test::Eventually;
using lanternway_test::PtyPair;
namespace fs = std::filesystem;
using kitsim::Bytes;
using kitsim::Design;
using kitsim::ProbeId;

// Keeps a library loaded while the program releases and binds it again.
struct Pin {
  ~Pin() {
    if (handle != nullptr) platform::CloseLibrary(handle);
  }
  platform::LibraryHandle handle = nullptr;
};

// Another program holding a port the way terminal programs do: flock(1)
// keeps an exclusive lock on the device until it is ended.
class HeldByTerminalProgram {
 public:
  // Returns only once flock(1) holds the lock, which it learns from the child's first output;
  // otherwise it throws.
  explicit HeldByTerminalProgram(const std::string& device) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into the pipe, and the child's copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its own process group, so that the command it runs goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group numbered by its own pid, and the
    // destructor signals that group as a whole.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The shell prints only after flock has the lock, then exec keeps one process waiting in the
    // group for up to 60 seconds.
    std::string command = "echo held; exec sleep 60";
    std::vector<char*> argv{const_cast<char*>("flock"),
                            const_cast<char*>("--exclusive"),
                            const_cast<char*>(device.c_str()),
                            const_cast<char*>("-c"),
                            command.data(),
                            nullptr};
    const int spawned = posix_spawnp(&pid_, "flock", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Closing the parent's write end lets the read end at end of file if the child dies before
    // printing.
    close(out[1]);
    // Five zeroed bytes hold the four that are read, with room for a terminator.
    char said[5] = {};
    const bool held = spawned == 0 && read(out[0], said, 4) == 4;
    close(out[0]);
    if (!held) throw std::runtime_error("flock(1) did not take the lock on " + device);
  }
  ~HeldByTerminalProgram() {
    // The negative pid sends the signal to the whole group, both flock and the command it started.
    kill(-pid_, SIGKILL);
    // Reaps the child so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  HeldByTerminalProgram(const HeldByTerminalProgram&) = delete;
  HeldByTerminalProgram& operator=(const HeldByTerminalProgram&) = delete;

 private:
  pid_t pid_ = 0;
};

class BridgeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::ProgramPath();
    // The program path points into the copy's folder, so ports named COMn are looked up there, and
    // the symlink below makes COM8 lead to the pty's slave end.
    platform::SetProgramPath((copy_.folder() / "lanternway").string());
    pin_.handle = platform::OpenLibrary(copy_.libraryPath().string());
    sim().SetAttachMode(kitsim::AttachMode::kInitWaits);
    fs::create_symlink(pty_.slavePath(), copy_.folder() / "COM8");
    form_ = std::make_unique<app::TForm1>();
    form_->show();
  }
  void TearDown() override {
    form_->close();
    form_.reset();
    usb::BindDriverLibrary();  // for the simulation's own clean-up
    // Loads the first probe profile again so the next test starts from the same one.
    usb::CurrentProfile().Load(usb::kProbeCandidates[0]);
    platform::SetProgramPath(savedPath_);
  }

  const kitsim::KitSim& sim() const { return copy_.sim(); }
  app::TForm1& form() { return *form_; }

  void Open() { form().startbuttonClick(); }
  // Enabled and disabled are separate checks so that a mix of states fails both.
  bool ListsEnabled() {
    return form().PortBox->isEnabled() && form().BaudBox->isEnabled() &&
           form().BitsBox->isEnabled() && form().ParityBox->isEnabled();
  }
  bool ListsDisabled() {
    return !form().PortBox->isEnabled() && !form().BaudBox->isEnabled() &&
           !form().BitsBox->isEnabled() && !form().ParityBox->isEnabled();
  }
  termios PortSettings() {
    termios settings{};
    // Reads the terminal settings of the open descriptor itself, so tests see what reached the
    // device rather than the component's own fields.
    tcgetattr(form().ApdComPort1.NativeHandle(), &settings);
    return settings;
  }

  Pin pin_;  // released after the copy is gone
  kitsim::KitSimCopy copy_;
  PtyPair pty_;
  std::string savedPath_;
  // The recording doubles are fixture members, built before the window and destroyed after it, so
  // they exist for the window's whole life.
  platform::testing::RecordingSleeper sleeper_;
  platform::testing::RecordingDialog dialogs_;
  platform::testing::RecordingWebOpener web_;
  std::unique_ptr<app::TForm1> form_;
};

TEST_F(BridgeWindowTest, StartsWithTheSameSelectionsEveryTime) {
  EXPECT_EQ(form().windowTitle(), app::kWindowCaption);
  // The selections are the last entries of the port and rate lists, index 7 of each, which matches
  // SettingsFromSelections(7, 7, 0, 0) further down.
  EXPECT_EQ(form().PortBox->currentText(), "COM8");
  EXPECT_EQ(form().PortBox->count(), 8);
  EXPECT_EQ(form().BaudBox->currentText(), "115200");
  EXPECT_EQ(form().BitsBox->currentText(), "8");
  EXPECT_EQ(form().ParityBox->currentText(), "None");
  EXPECT_FALSE(form().PortBox->isEditable());
  EXPECT_TRUE(form().startbutton->isEnabled());
  EXPECT_FALSE(form().CloseButton->isEnabled());
  EXPECT_TRUE(ListsEnabled());
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "");
  // Word for word, trailing spaces and quotes included; the Windows window
  // draws the same lines.
  const char* const help[] = {
      "This Lanternway utility allows serial traffic from the Embedded USB Tessaro or "
      "KESTRA/Voskar to be sent to ",
      "and from a real or virtual serial port on the PC. Choose the port that you would like to "
      "connect to the Embedded ",
      "Tessaro/KESTRA/Voskar and select Open Serial Port.",
      "",
      "A virtual serial driver, such as \"Eterlogic VSPE\", can create a \"pair\" of virtual "
      "serial ports on the PC which are ",
      "connected together, such as COM7 and COM8. If this Lanternway utility was to direct USB "
      "traffic to ",
      "COM7, another application on the PC can interact with this serial stream of data on COM8. "
      "In this way, any application ",
      "on the PC can use the USB serial port which exists on the Embedded USB "
      "Tessaro/KESTRA/Voskar.",
  };
  ASSERT_EQ(form().ListBox1->count(), 8);
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(form().ListBox1->item(row)->text().toStdString(), help[row]) << "line " << row + 1;
  }
  EXPECT_TRUE(form().Timer1->isActive());
  EXPECT_EQ(form().Timer1->interval(), 1);
  EXPECT_TRUE(form().Timer1->isKernelTimer());
  EXPECT_TRUE(usb::TheDriverLibrary().bound) << "bound when the window was shown";
}

TEST_F(BridgeWindowTest, ControlsSitWhereTheyBelong) {
  struct Place {
    QWidget* control;
    QRect geometry;
  };
  // Geometries in pixels, as left, top, width and height at the initial size.
  for (const Place& place : {Place{form().startbutton, QRect(460, 30, 119, 56)},
                             Place{form().CloseButton, QRect(582, 30, 90, 56)},
                             Place{form().PortBox, QRect(193, 33, 80, 21)},
                             Place{form().BaudBox, QRect(193, 58, 64, 21)},
                             Place{form().BitsBox, QRect(343, 32, 40, 21)},
                             Place{form().ParityBox, QRect(343, 58, 64, 21)}}) {
    EXPECT_EQ(place.control->geometry(), place.geometry)
        << place.control->metaObject()->className();
  }
  EXPECT_EQ(form().Label10->pos(), QPoint(115, 11));
  EXPECT_EQ(form().Label9->pos(), QPoint(460, 10));
  EXPECT_EQ(form().Attemptingtoopenlabel->pos(), QPoint(251, 88));
  // right() is the last pixel inside, so right() + 1 is the x just past the label: Label4 ends at
  // 186, seven pixels short of PortBox at 193.
  EXPECT_EQ(form().Label4->geometry().right() + 1, 186);
  // Likewise, Label3 ends at 338, five pixels short of BitsBox and ParityBox at 343.
  EXPECT_EQ(form().Label3->geometry().right() + 1, 338);
  EXPECT_EQ(form().Image1->size(), QSize(132, 111));
  EXPECT_EQ(form().Image2->size(), QSize(187, 111));
}

// The window is no smaller than at start, so the badge at the right edge
// never slides over the buttons; and the help text never takes the focus
// (once Open disables the controls, it would be framed).
TEST_F(BridgeWindowTest, TheWindowKeepsItsControlsClearAndTheHelpTextUnfocused) {
  // 300 by 120 is well below the start size, and the window must not shrink below kClientWidth by
  // kClientHeight.
  form().resize(300, 120);
  EXPECT_GE(form().width(), app::kClientWidth);
  EXPECT_GE(form().height(), app::kClientHeight);
  EXPECT_GE(form().Image2->geometry().left(), form().CloseButton->geometry().right());

  sim().PlugNew(Design::kMakersProbe);
  form().activateWindow();
  form().startbutton->setFocus();  // as a click on it gives it
  // Focus arrives through the event loop, so the check waits for it rather than reading it at
  // once.
  ASSERT_TRUE(Eventually([&] { return form().focusWidget() == form().startbutton; }));
  Open();
  ASSERT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
  // Open disables the lists and the start button, and focus must not land on the help list then.
  EXPECT_NE(form().focusWidget(), form().ListBox1);
}

TEST_F(BridgeWindowTest, EveryHelpLineShowsWithoutScrollingAtTheInitialSize) {
  const QListWidget& list = *form().ListBox1;
  const QRect visible = list.viewport()->rect();
  // Each row's rectangle must lie wholly inside the viewport; on failure the message gives the
  // row's place and the requested and actual font, since a substituted font changes line heights.
  for (int row = 0; row < list.count(); ++row) {
    EXPECT_TRUE(visible.contains(list.visualItemRect(list.item(row))))
        << "line " << row + 1 << " at " << list.visualItemRect(list.item(row)).y() << "+"
        << list.visualItemRect(list.item(row)).height() << " of " << visible.height() << " in "
        << list.font().family().toStdString() << " " << list.fontInfo().family().toStdString();
  }
  // A maximum of zero on both bars means there is nothing to scroll.
  EXPECT_EQ(list.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0) << "a line runs past the right edge";
}

TEST_F(BridgeWindowTest, TheLinksOpenTheirPagesAndTheLabelHighlights) {
  form().Image1Click();
  form().Label9Click();
  form().Image2Click();
  // Image1 and Label9 open the same page and Image2 opens a different one; the addresses
  // themselves are not checked.
  ASSERT_EQ(web_.opened.size(), 3u);
  EXPECT_EQ(web_.opened[0], web_.opened[1]);
  EXPECT_NE(web_.opened[0], web_.opened[2]);
  form().Label9MouseEnter();
  // Hovering puts the colour #000040 into the label's style sheet, and leaving puts transparent
  // there again.
  EXPECT_TRUE(form().Label9->styleSheet().contains("#000040"));
  form().Label9MouseLeave();
  EXPECT_TRUE(form().Label9->styleSheet().contains("transparent"));
}

TEST_F(BridgeWindowTest, AnOpenRunMovesBytesBothWaysAndClosesAgain) {
  // PlugNew returns the id used to feed and read this probe's target side.
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
  EXPECT_TRUE(ListsDisabled());
  EXPECT_FALSE(form().startbutton->isEnabled());
  EXPECT_TRUE(form().CloseButton->isEnabled());
  EXPECT_EQ(form().ApdComPort1.DeviceName(), (copy_.folder() / "COM8").string());

  // Terminal to target, and target to terminal, byte-exact.
  std::string typed;
  // Every byte value from 0 to 199, NUL and control characters included, so any translated or
  // dropped byte on the way shows.
  for (int i = 0; i < 200; ++i) typed += static_cast<char>(i);
  pty_.Write(typed);
  Bytes atTarget;
  // Bytes reach the target in pieces, so each poll appends what has arrived until all 200 are
  // there.
  ASSERT_TRUE(Eventually([&] {
    const Bytes more = sim().TakeTargetOutput(probe);
    atTarget.insert(atTarget.end(), more.begin(), more.end());
    return atTarget.size() >= typed.size();
  }));
  EXPECT_EQ(std::string(atTarget.begin(), atTarget.end()), typed);

  const std::string sent = "target says hello\r\n";
  sim().FeedTarget(probe, Bytes(sent.begin(), sent.end()));
  std::string atTerminal;
  // The same polling for the reverse path, read from the pty end the test keeps.
  ASSERT_TRUE(Eventually([&] { return (atTerminal += pty_.ReadText()).size() >= sent.size(); }));
  EXPECT_EQ(atTerminal, sent);

  form().CloseButtonClick();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "");
  EXPECT_TRUE(ListsEnabled());
  EXPECT_TRUE(form().startbutton->isEnabled());
  EXPECT_FALSE(form().CloseButton->isEnabled());
  EXPECT_FALSE(form().ApdComPort1.Open());
  EXPECT_FALSE(probe::ChannelOpen().load());
  // The fixture's sleeper holds every pause of the test in order, so the last one is the close's
  // final wait.
  const std::vector<std::uint32_t> sleeps = sleeper_.Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps.back(), 200u) << "re-enabled only after the 200 ms wait";
}

// A port that no link names is Lanternway's own: the window and standard
// output tell where terminals reach it, for as long as the run is open.
TEST_F(BridgeWindowTest, ARunOnItsOwnPortTellsWhereTerminalsReachIt) {
  // A private runtime folder, readable only by its owner as runtime folders must be, with HOME
  // moved into the copy as well so no link lands in the real home.
  const fs::path runtime = copy_.folder() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string savedRuntime =
      std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", (copy_.folder() / "home").c_str(), 1);
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  form().PortBox->setCurrentIndex(6);  // COM7: no link anywhere
  const std::string link = (runtime / "lanternway" / "COM7").string();

  ::testing::internal::CaptureStdout();
  // Standard output is captured around Open alone, so printed holds only what the open wrote.
  Open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
  EXPECT_EQ(printed, "Terminal port: " + link + "\n");
  EXPECT_EQ(form().PortBox->toolTip().toStdString(), "Terminal port: " + link);
  EXPECT_EQ(form().Attemptingtoopenlabel->toolTip().toStdString(), "Terminal port: " + link);

  // A terminal on the link reaches the target.
  const int terminal = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // The link must open as a terminal does: O_NOCTTY keeps it from becoming the test's controlling
  // terminal, and O_NONBLOCK keeps the open from waiting.
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(write(terminal, "typed", 5), 5);
  Bytes atTarget;
  EXPECT_TRUE(Eventually([&] {
    const Bytes more = sim().TakeTargetOutput(probe);
    atTarget.insert(atTarget.end(), more.begin(), more.end());
    return atTarget.size() >= 5;
  }));
  EXPECT_EQ(std::string(atTarget.begin(), atTarget.end()), "typed");
  close(terminal);

  form().CloseButtonClick();
  // symlink_status does not follow the link, so even a link whose target is gone would count as
  // existing here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(form().PortBox->toolTip(), "");
  EXPECT_EQ(form().Attemptingtoopenlabel->toolTip(), "");
  setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(BridgeWindowTest, WithoutAProbeThePcPortIsNeverOpened) {
  // No probe is plugged in, so the open fails at the probe and the PC port stays untouched.
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(),
            "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable.");
  EXPECT_TRUE(form().startbutton->isEnabled());
  EXPECT_FALSE(form().CloseButton->isEnabled());
  EXPECT_TRUE(ListsEnabled());
  EXPECT_EQ(form().ApdComPort1.DeviceName(), "") << "never tried";
  EXPECT_FALSE(form().TheBridge().ProbeChannelOpened);
}

// A probe that is plugged in but that the USB driver library cannot open: the
// status line keeps its text, and a message says why and what to do, once for
// each open. Without a probe at all there is no such message.
TEST_F(BridgeWindowTest, AProbeThatCannotBeOpenedIsNamedWithItsRemedyOncePerOpen) {
  Open();
  EXPECT_TRUE(dialogs_.shown.empty()) << "nothing is plugged in";

  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  const struct {
    KitStatus reason;
    const char* message;
  } cases[] = {
      {KIT_ACCESS_DENIED,
       "Tessaro USB is plugged in, but this user may not open it. Install the udev rule "
       "60-lanternway.rules (see the README, \"Troubleshooting\"), then re-plug the DEMO board."},
      {KIT_BUSY,
       "Tessaro USB is plugged in, but another program holds it. Close that program, then select "
       "Open Serial Port again."},
      {KIT_FAILED, "Tessaro USB is plugged in, but could not be opened. Re-plug the DEMO board."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // SetStatus makes the probe's open report this reason from now on, and clearing the dialogs
    // first lets the check count exactly one message for this open.
    sim().SetStatus(probe, kitsim::Switch::kOpen, c.reason);
    dialogs_.shown.clear();
    Open();
    EXPECT_EQ(form().Attemptingtoopenlabel->text(),
              "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable.");
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].text, c.message);
    EXPECT_EQ(dialogs_.shown[0].kind, platform::DialogKind::kWarning);
    EXPECT_TRUE(form().startbutton->isEnabled());
    EXPECT_EQ(form().ApdComPort1.DeviceName(), "") << "never tried";
  }

  // Once the probe can be opened, the run opens without a word.
  sim().SetStatus(probe, kitsim::Switch::kOpen, KIT_SUCCESS);
  dialogs_.shown.clear();
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(BridgeWindowTest, AMissingOrBusyPortClosesTheProbeChannelAgain) {
  sim().PlugNew(Design::kMakersProbe);
  // A regular file named COM5, index 4 in the port list, stands where a serial device is expected.
  std::ofstream(copy_.folder() / "COM5") << "not a serial port";
  form().PortBox->setCurrentIndex(4);
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.");
  EXPECT_TRUE(ListsEnabled());
  // A failed PC port must close the probe channel again and leave no receive thread.
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_EQ(probe::TheReceiveContext().threadHandle, nullptr);

  // A link whose device went away.
  std::filesystem::create_symlink("/dev/lanternway-unplugged-adapter", copy_.folder() / "COM6");
  // COM6, at index 5, is a link to a device path that does not exist.
  form().PortBox->setCurrentIndex(5);
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.");
  // The recorded device name shows the open was tried on this link and failed.
  EXPECT_EQ(form().ApdComPort1.DeviceName(), (copy_.folder() / "COM6").string());

  // The pty multiplexer, under either of its names: opening it makes a new
  // pair whose other end no terminal knows of, so "Open." would be a lie.
  form().PortBox->setCurrentIndex(3);
  // Names missing on this host are skipped, and the COM4 link is replaced on each pass because
  // create_symlink fails on an existing name.
  for (const char* multiplexer : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    if (!fs::exists(multiplexer)) continue;
    fs::remove(copy_.folder() / "COM4");
    fs::create_symlink(multiplexer, copy_.folder() / "COM4");
    Open();
    EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.") << multiplexer;
    EXPECT_FALSE(form().ApdComPort1.Open()) << multiplexer;
    EXPECT_FALSE(probe::ChannelOpen().load()) << multiplexer;
  }

  // COM8 held by another program.
  app::ComPort other;
  // A second component in this process opens COM8 first, and the window then asks for the same
  // port at index 7.
  other.SetComNumber(8);
  other.SetOpen(true);
  form().PortBox->setCurrentIndex(7);
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.");
  EXPECT_FALSE(probe::ChannelOpen().load());
}

// A port counts as held whoever holds it and by whatever name: a terminal
// program in another process that took the usual lock on the device, and
// another open of this program that reached the same device by another
// spelling of its path. The exclusive mode of the tty alone does not hold
// against root, nor does a lock file named after the path.
TEST_F(BridgeWindowTest, APortHeldUnderAnyNameDoesNotOpen) {
  sim().PlugNew(Design::kMakersProbe);
  {
    // The block scope ends the holding program, and with it the lock, before the open that
    // follows.
    HeldByTerminalProgram terminal(pty_.slavePath());
    Open();
    EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.");
    EXPECT_FALSE(probe::ChannelOpen().load());
  }
  Open();
  ASSERT_EQ(form().Attemptingtoopenlabel->text(), "Open.") << "free again once the lock is let go";
  form().CloseButtonClick();

  const std::string path = platform::ProgramPath();
  // The second component is opened while the program path is spelled with "/./", so it reaches
  // COM8 by a different path text for the same device; the path is restored before the window
  // opens.
  platform::SetProgramPath((copy_.folder() / "." / "lanternway").string());
  app::ComPort other;
  other.SetComNumber(8);
  other.SetOpen(true);
  platform::SetProgramPath(path);
  ASSERT_TRUE(other.Open());
  Open();
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Failed to Open COM Port.");
  EXPECT_FALSE(probe::ChannelOpen().load());
}

TEST_F(BridgeWindowTest, EachRateReachesBothSides) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // Listed in order, so entry i pairs with kBaudRates[i] and the rate shown in BaudBox.
  const speed_t speeds[] = {B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200};
  for (int index = 0; index < 8; ++index) {
    form().BaudBox->setCurrentIndex(index);
    Open();
    ASSERT_EQ(form().Attemptingtoopenlabel->text(), "Open.") << index;
    const std::int32_t rate = app::kBaudRates[index];
    // The probe must hold the divisor for this rate from a 30 MHz clock, the PC port must hold the
    // rate itself, and the pty must hold the matching termios speed.
    EXPECT_EQ(sim().LineSettings(probe).divisor, probe::BaudDivisorFor(rate, 30'000'000));
    EXPECT_EQ(form().ApdComPort1.Baud(), rate);
    const termios settings = PortSettings();
    EXPECT_EQ(cfgetospeed(&settings), speeds[index]) << rate;
    // Closing each time lets the next index open afresh.
    form().CloseButtonClick();
  }
}

TEST_F(BridgeWindowTest, NineDataBitsLeaveThePcPortsOwnSetting) {
  const ProbeId probe = sim().PlugNew(Design::kMakersProbe);
  // BitsBox index 1 is nine data bits, as SettingsFromSelections shows below.
  form().BitsBox->setCurrentIndex(1);
  Open();
  ASSERT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
  EXPECT_EQ(sim().LineSettings(probe).flags, 0x10);
  // termios has no nine-bit size, so the component and the device both stay at eight.
  EXPECT_EQ(form().ApdComPort1.DataBits(), 8);
  const termios settings = PortSettings();
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST_F(BridgeWindowTest, ParityLettersReachTheComponentWithoutRegardToCase) {
  struct Row {
    char letter;
    app::ComParity parity;
  };
  for (const Row& row : {Row{'e', app::ComParity::Even}, Row{'O', app::ComParity::Odd},
                         Row{'m', app::ComParity::Mark}, Row{'S', app::ComParity::Space},
                         Row{'N', app::ComParity::None}, Row{'x', app::ComParity::None}}) {
    // Upper and lower case map alike, and a letter outside the five gives None.
    EXPECT_EQ(app::ParityFor(row.letter), row.parity) << row.letter;
  }
  sim().PlugNew(Design::kMakersProbe);
  app::LineSettings settings;
  settings.ParityLetter = 'O';
  // OpenBridge is called directly, bypassing the window's selections; only the parity differs from
  // the default settings, so the rate stays 115200.
  form().TheBridge().OpenBridge(settings);
  EXPECT_EQ(form().ApdComPort1.Parity(), app::ComParity::Odd);
  EXPECT_EQ(form().ApdComPort1.Baud(), 115200);
}

TEST_F(BridgeWindowTest, ClosingTheWindowEndsTheRunAndReleasesTheLibrary) {
  sim().PlugNew(Design::kMakersProbe);
  Open();
  ASSERT_TRUE(form().ApdComPort1.Open());
  form().close();
  EXPECT_FALSE(form().ApdComPort1.Open());
  EXPECT_FALSE(probe::ChannelOpen().load());
  // Pin keeps the library loaded, so only the binding is checked, not the unload.
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
}

// The window is closed while "Open Serial Port" runs and processes window
// messages: the close waits for the open to end and then closes what it
// opened, so nothing of the run outlives the window.
TEST_F(BridgeWindowTest, ClosingTheWindowDuringAnOpenClosesWhatTheOpenOpened) {
  // With the real services, the open's message processing runs the event loop, so the zero-delay
  // timer below fires in the middle of Open.
  platform::QtServices services;  // the open processes window messages for real
  sim().PlugNew(Design::kMakersProbe);
  QTimer::singleShot(0, &form(), [this] { form().close(); });
  Open();
  EXPECT_FALSE(form().isVisible());
  EXPECT_FALSE(form().ApdComPort1.Open());
  EXPECT_FALSE(probe::ChannelOpen().load());
  EXPECT_EQ(probe::TheReceiveContext().threadHandle, nullptr) << "a receive thread runs on";
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
}

TEST_F(BridgeWindowTest, ClosingTheWindowWithoutARunStillClosesAndReleases) {
  form().close();
  // Even without a run, the close passes through its pauses: two of 100 ms and then two of 10 ms,
  // in that order.
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::uint32_t>{100, 100, 10, 10}));
  EXPECT_FALSE(usb::TheDriverLibrary().bound);
}

// Records, in one list, what a run does with the PC port and when the window
// gets to process its messages (the window's own thread only; the receive
// thread sleeps too).
class RecordingBridgePort final : public app::BridgePort,
                                  public platform::MessagePump,
                                  public platform::Sleeper {
 public:
  // The two overrides put this object in place of the message pump and the sleeper for as long as
  // it lives.
  RecordingBridgePort()
      : pump_(platform::MessagePumpSeam(), *this), sleeper_(platform::SleeperSeam(), *this) {}

  // Setters the test does not follow do nothing; only the rate and the open state are logged.
  void SetComNumber(std::uint16_t) override {}
  void SetBaud(std::int32_t baud) override { Note("baud " + std::to_string(baud)); }
  void SetParity(app::ComParity) override {}
  void SetDataBits(std::uint16_t) override {}
  void SetStopBits(std::uint16_t) override {}
  void SetInSize(std::uint16_t) override {}
  void SetOutSize(std::uint16_t) override {}
  void SetRTS(bool) override {}
  void SetDTR(bool) override {}
  void SetOpen(bool open) override {
    open_ = open;
    Note(open ? "open" : "close");
  }
  bool Open() const override { return open_; }
  void ProcessPendingMessages() override { Note("messages"); }
  void SleepMs(std::uint32_t milliseconds) override {
    // Only the window thread's pauses are logged, and only once sleeps is set, so the opening
    // pauses and the receive thread's pauses are kept out of the log.
    if (std::this_thread::get_id() == window_ && sleeps) {
      Note("sleep " + std::to_string(milliseconds));
    }
  }

  // Returns the log so far and empties it, so each phase is checked on its own.
  std::vector<std::string> Take() { return std::exchange(log_, {}); }
  bool sleeps = false;

 private:
  void Note(std::string what) {
    // Calls from other threads are dropped, so the receive thread cannot interleave entries.
    if (std::this_thread::get_id() == window_) log_.push_back(std::move(what));
  }

  bool open_ = false;
  // Taken at construction, so the object must be built on the window's thread.
  const std::thread::id window_ = std::this_thread::get_id();
  std::vector<std::string> log_;
  platform::ScopedOverride<platform::MessagePump> pump_;
  platform::ScopedOverride<platform::Sleeper> sleeper_;
};

// The PC port opens at 9600 baud and is switched to the run's rate once open;
// a run ends with the PC port, then the probe channel, whose close lets the
// window process its messages once, between its two pauses.
TEST_F(BridgeWindowTest, ThePcPortOpensAt9600AndClosesBeforeTheProbeChannel) {
  sim().PlugNew(Design::kMakersProbe);
  RecordingBridgePort port;
  app::Bridge bridge(port);
  app::LineSettings settings;
  settings.BaudRate = 1200;
  bridge.OpenBridge(settings);
  ASSERT_TRUE(bridge.PcPortOpened);
  // The port is closed, set to 9600 and opened, and only then given the run's 1200.
  EXPECT_EQ(port.Take(), (std::vector<std::string>{"close", "baud 9600", "open", "baud 1200"}));

  port.sleeps = true;
  // The first four entries of a close: the port is closed, there is a 100 ms pause, one round of
  // messages, then a second pause.
  const std::vector<std::string> closing{"close", "sleep 100", "messages", "sleep 100"};
  bridge.CloseBridge();
  std::vector<std::string> log = port.Take();
  ASSERT_GE(log.size(), closing.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), closing);
  // Exactly one message round in the whole close, not just among the first four entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), "messages"), 1);

  bridge.OpenBridge(settings);
  ASSERT_TRUE(bridge.PcPortOpened);
  port.Take();
  // Closing the form takes the same steps, in the same order, as closing the run.
  bridge.FormClose();
  log = port.Take();
  ASSERT_GE(log.size(), closing.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), closing);
  EXPECT_EQ(std::count(log.begin(), log.end(), "messages"), 1);
}

// The status line says what is happening before the open starts its work, and
// the window shows it then.
TEST_F(BridgeWindowTest, TheOpeningTextShowsBeforeTheOpenRuns) {
  struct Watch final : platform::MessagePump {
    // Records the status text each time the window gets to process its messages.
    explicit Watch(QLabel& label) : status(label), override_(platform::MessagePumpSeam(), *this) {}
    void ProcessPendingMessages() override { seen.push_back(status.text().toStdString()); }
    QLabel& status;
    std::vector<std::string> seen;
    platform::ScopedOverride<platform::MessagePump> override_;
  } watch(*form().Attemptingtoopenlabel);
  sim().PlugNew(Design::kMakersProbe);
  Open();
  ASSERT_FALSE(watch.seen.empty());
  // The first record shows the label already held the opening text at the first message round.
  EXPECT_EQ(watch.seen.front(), "Attempting to open port ...");
  EXPECT_EQ(form().Attemptingtoopenlabel->text(), "Open.");
}

TEST(EffectiveBaud, RoundsToTheNearestDivisorOf115200) {
  // Each listed rate divides 115200 exactly and comes back unchanged.
  for (const std::int32_t rate : app::kBaudRates) EXPECT_EQ(app::EffectiveBaud(rate), rate);
  // 115200 / 230400 is 0.5 and 115200 / 100000 is about 1.15, and both give the full 115200.
  EXPECT_EQ(app::EffectiveBaud(230400), 115200);
  EXPECT_EQ(app::EffectiveBaud(100000), 115200);
  EXPECT_EQ(app::EffectiveBaud(76800), 57600) << "1.5 rounds to the even 2";
  EXPECT_EQ(app::EffectiveBaud(46080), 57600) << "2.5 rounds to the even 2";
  EXPECT_EQ(app::EffectiveBaud(0), 1);
}

TEST(LineSettings, ComeFromThePositionsOfTheSelections) {
  // The arguments are positions in the port, rate, parity and bits lists: position 7 is COM8 and
  // 115200, parity position 0 is 'N', and bits position 0 is 8.
  const app::LineSettings initial = app::SettingsFromSelections(7, 7, 0, 0);
  EXPECT_EQ(initial.PortNumber, 8);
  EXPECT_EQ(initial.BaudRate, 115200);
  EXPECT_EQ(initial.ParityLetter, 'N');
  EXPECT_EQ(initial.DataBits, 8);
  EXPECT_EQ(initial.StopBits, 1);
  EXPECT_EQ(initial.InBufferSize, 1024);
  EXPECT_EQ(initial.OutBufferSize, 1024);
  EXPECT_TRUE(initial.AssertRtsDtr);
  // The port number is the position plus one.
  const app::LineSettings other = app::SettingsFromSelections(0, 0, 2, 1);
  EXPECT_EQ(other.PortNumber, 1);
  EXPECT_EQ(other.BaudRate, 1200);
  EXPECT_EQ(other.ParityLetter, 'O');
  EXPECT_EQ(other.DataBits, 9);
  EXPECT_EQ(app::SettingsFromSelections(0, 0, 1, 0).ParityLetter, 'E');
}

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform must be chosen before QApplication exists, so the tests need no
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
