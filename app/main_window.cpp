/*
 * Builds the bridge's window from three bands placed by hand, connects its images, link, buttons
 * and a 1 ms timer to slots, and drives a Bridge over the window's ComPort. The open and close
 * commands set busy_ while they run, because they may let messages be processed. A window close
 * that arrives meanwhile is recorded in closeWaiting_ and carried out by FinishCommand. Each timer
 * tick stops the timer, pumps data, ends the run if the port closed by itself, then restarts the
 * timer. The first show centers the window and binds the driver library, and the first accepted
 * close closes the bridge.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>

#include "app/data_pump.h"
#include "app/link_widgets.h"
#include "app/pictures.h"
#include "platform/pending_messages.h"
#include "platform/sleep.h"
#include "platform/web_address.h"
#include "probe/channel_protocol.h"
#include "usb/driver_library.h"

namespace app {

// Set at the end of the constructor. The destructor clears it only while it still points at that
// window.
TForm1* Form1 = nullptr;

namespace {

constexpr int kClientWidth = 872;  // 888 x 307 with the window's frame
constexpr int kClientHeight = 268;
constexpr int kTopBandHeight = 113;
constexpr int kBottomBandHeight = 31;
const QColor kBottomBandColor(24, 1, 193);
const QColor kLinkHighlight(0, 0, 64);

const char* const kHelpLines[] = {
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

// Qt uses the first of these families the system has. Sizes are in pixels, to match the fixed
// pixel positions the controls are placed at.
QFont TextFont(int pixelSize, bool underline = false) {
  QFont font(QStringList{"MS Sans Serif", "Arial", "Liberation Sans", "DejaVu Sans Condensed",
                         "Sans Serif"});
  font.setPixelSize(pixelSize);
  font.setUnderline(underline);
  return font;
}

QLabel* BannerLabel(QWidget* band, const char* text, int pixelSize) {
  auto* label = new QLabel(text, band);
  label->setFont(TextFont(pixelSize));
  label->setStyleSheet("color: white; background: transparent;");
  label->adjustSize();
  return label;
}

// A right-aligned label whose right edge sits at `right`.
QLabel* RightAlignedLabel(QWidget* band, const char* text, int right, int top) {
  QLabel* label = BannerLabel(band, text, 15);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // BannerLabel has already sized the label to its text, so right minus that width puts its right
  // edge at `right`.
  label->move(right - label->width(), top);
  return label;
}

QComboBox* PickList(QWidget* band, const QStringList& entries, const char* initial, int left,
                    int top, int width) {
  auto* list = new QComboBox(band);
  list->addItems(entries);
  list->setEditable(false);
  // On a list that cannot be edited, this selects the matching entry; text not among `entries`
  // leaves the first entry selected.
  list->setCurrentText(initial);
  list->setFont(TextFont(11));
  list->setGeometry(left, top, width, 21);
  return list;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(kWindowCaption);
  setWindowIcon(WindowIcon());
  setFont(TextFont(13));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kClientWidth, kClientHeight);

  // Top band: logo, banner, badge, and the controls on the banner.
  auto* top = new QWidget(this);
  top->setObjectName("TopBand");
  Image3 = new QLabel(top);
  Image3->setObjectName("Image3");
  Image3->setPixmap(BannerGradient());
  Image3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1 = new ClickableImage(top);
  Image1->setObjectName("Image1");
  Image1->setPixmap(MakerLogo());
  Image1->setCursor(Qt::PointingHandCursor);
  Image2 = new ClickableImage(top);
  Image2->setObjectName("Image2");
  Image2->setPixmap(PartnerBadge());
  Image2->setCursor(Qt::PointingHandCursor);

  Label10 = BannerLabel(top, "USB Serial : Embedded Tessaro or KESTRA/Voskar", 15);
  Label10->move(115, 11);
  Label9 = new LinkLabel("Halvern Homepage", top);
  Label9->setFont(TextFont(11, true));
  Label9->setCursor(Qt::PointingHandCursor);
  // Gives the link its resting style before adjustSize measures it; hovering swaps only the
  // background.
  Label9MouseLeave();
  Label9->adjustSize();
  Label9->move(460, 10);
  Label4 = RightAlignedLabel(top, "to PC Port :", 186, 35);
  PortBox = PickList(top, {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}, "COM8",
                     193, 33, 80);
  // Nine rows are enough to show all eight ports without a scroll bar.
  PortBox->setMaxVisibleItems(9);
  Label5 = RightAlignedLabel(top, "Baud :", 186, 60);
  BaudBox = PickList(top, {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"},
                     "115200", 193, 58, 64);
  Label3 = RightAlignedLabel(top, "Bits:", 338, 34);
  BitsBox = PickList(top, {"8", "9"}, "8", 343, 32, 40);
  Label1 = RightAlignedLabel(top, "Parity :", 338, 60);
  ParityBox = PickList(top, {"None", "Even", "Odd"}, "None", 343, 58, 64);
  startbutton = new QPushButton("Open Serial Port", top);
  startbutton->setGeometry(460, 30, 119, 56);
  CloseButton = new QPushButton("Close Port", top);
  CloseButton->setGeometry(582, 30, 90, 56);
  CloseButton->setEnabled(false);
  Attemptingtoopenlabel = BannerLabel(top, "", 11);
  Attemptingtoopenlabel->move(251, 88);
  // BannerLabel sized it to the empty text, so it is given a fixed 400 x 16 area for the status
  // texts written later.
  Attemptingtoopenlabel->resize(400, 16);

  // Middle band: the help text.
  auto* middle = new QFrame(this);
  middle->setObjectName("MiddleBand");
  middle->setFrameStyle(QFrame::Panel | QFrame::Raised);
  middle->setLineWidth(2);
  ListBox1 = new QListWidget(middle);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
  // Text a size smaller than the window's, so that all eight lines show in
  // the band at the window's initial size with whichever font stands in for
  // the one asked for (their rows run taller).
  ListBox1->setFont(TextFont(12));
  ListBox1->setUniformItemSizes(true);
  for (const char* line : kHelpLines) {
    ListBox1->addItem(line);
  }

  // Bottom band: the rights notice and the web address.
  auto* bottom = new QFrame(this);
  bottom->setObjectName("BottomBand");
  bottom->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  bottom->setStyleSheet(
      QString("QFrame#BottomBand { background-color: %1; }").arg(kBottomBandColor.name()));
  RightsNotice = new QLabel(
      QString("Copyright (c) Halvern. All rights reserved.   ") + LANTERNWAY_MAKER_URL, bottom);
  RightsNotice->setFont(TextFont(11));
  RightsNotice->setStyleSheet("color: white; background: transparent;");
  RightsNotice->adjustSize();
  RightsNotice->move(6, 9);

  // LayBands dereferences these, so they must be set before it runs; resizeEvent calls it again on
  // every resize.
  topBand_ = top;
  middleBand_ = middle;
  bottomBand_ = bottom;
  LayBands();

  connect(Image1, &ClickableImage::clicked, this, &TForm1::Image1Click);
  connect(Image2, &ClickableImage::clicked, this, &TForm1::Image2Click);
  connect(Label9, &LinkLabel::clicked, this, &TForm1::Label9Click);
  connect(Label9, &LinkLabel::entered, this, &TForm1::Label9MouseEnter);
  connect(Label9, &LinkLabel::left, this, &TForm1::Label9MouseLeave);
  connect(startbutton, &QPushButton::clicked, this, &TForm1::startbuttonClick);
  connect(CloseButton, &QPushButton::clicked, this, &TForm1::CloseButtonClick);

  Timer1 = new platform::TickTimer(this);
  // Timer1Timer stops the timer for the tick and starts it again afterwards, so each 1 ms gap runs
  // from the end of the previous tick.
  Timer1->setInterval(1);
  connect(Timer1, &platform::TickTimer::timeout, this, &TForm1::Timer1Timer);
  Timer1->start();

  Form1 = this;
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormShow() {
  usb::BindDriverLibrary();
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show centers the window and binds the library; a window hidden and shown again
  // keeps its place.
  if (shown_) return;
  shown_ = true;
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    // move places the frame's top-left corner, so subtracting half the frame's size centers the
    // whole window, frame included, in the screen's available area.
    move(area.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
  FormShow();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayBands();
}

// The bands follow the window's size; the banner fills the space between the
// logo and the badge.
void TForm1::LayBands() {
  const int w = width();
  const int h = height();
  topBand_->setGeometry(0, 0, w, kTopBandHeight);
  Image1->setGeometry(0, 0, 132, 111);
  Image2->setGeometry(w - 187, 0, 187, 111);
  // The banner fills the space between the logo (132) and the badge (187): 872 - 132 - 187 = 553
  // at the initial width, and never negative on a narrow window.
  Image3->setGeometry(132, 0, std::max(w - 132 - 187, 0), 110);
  // Sent to the bottom of the band so the labels and buttons placed over the gradient stay on top
  // of it.
  Image3->lower();
  bottomBand_->setGeometry(0, h - kBottomBandHeight, w, kBottomBandHeight);
  // Takes what the other bands leave: 268 - 113 - 31 = 124 at the initial height.
  middleBand_->setGeometry(0, kTopBandHeight, w,
                           std::max(h - kTopBandHeight - kBottomBandHeight, 0));
  ListBox1->setGeometry(middleBand_->contentsRect());
}

void TForm1::closeEvent(QCloseEvent* event) {
  // An open or close lets the window process messages while it runs (a close
  // pause, a message box). Closing the window there would end the run under
  // the running command, which would then carry on: bind the library again,
  // start a receive thread that nothing stops. The close waits for the
  // command instead, then closes what it opened.
  if (busy_) {
    closeWaiting_ = true;
    event->ignore();
    return;
  }
  // closed_ makes FormClose run only once, even if another close event arrives after the first was
  // accepted.
  if (!closed_) {
    closed_ = true;
    bridge_.FormClose();
  }
  event->accept();
}

void TForm1::SetListsEnabled(bool enabled) {
  PortBox->setEnabled(enabled);
  BaudBox->setEnabled(enabled);
  ParityBox->setEnabled(enabled);
  BitsBox->setEnabled(enabled);
}

void TForm1::FinishCommand() {
  // busy_ is cleared before close(); otherwise closeEvent would find a command running and put the
  // close off again.
  busy_ = false;
  if (closeWaiting_) {
    closeWaiting_ = false;
    close();
  }
}

void TForm1::startbuttonClick() {
  // A click delivered while a command lets messages be processed is dropped.
  if (busy_) return;
  busy_ = true;
  startbutton->setEnabled(false);
  Attemptingtoopenlabel->setText(kStatusOpening);
  // Lets the disabled button and the new status be painted before OpenBridge runs.
  platform::ProcessPendingMessages();

  bridge_.OpenBridge(SettingsFromSelections(PortBox->currentIndex(), BaudBox->currentIndex(),
                                            ParityBox->currentIndex(), BitsBox->currentIndex()));

  if (bridge_.PcPortOpened) {
    Attemptingtoopenlabel->setText(kStatusOpen);
    CloseButton->setEnabled(true);
    SetListsEnabled(false);
  } else {
    startbutton->setEnabled(true);
    // If the probe channel opened but the PC port did not, the port is reported as failed;
    // otherwise the probe is.
    Attemptingtoopenlabel->setText(bridge_.ProbeChannelOpened ? kStatusPortFailed
                                                              : kStatusProbeFailed);
  }
  FinishCommand();
}

void TForm1::EndRun(const char* status) {
  // Marked busy for the length of the close, so a window close waits for FinishCommand and the
  // timer's lost-port check does not start a second EndRun.
  busy_ = true;
  bridge_.CloseBridge();
  platform::SleepMs(kCloseSettleMs);
  startbutton->setEnabled(true);
  CloseButton->setEnabled(false);
  SetListsEnabled(true);
  Attemptingtoopenlabel->setText(status);
  FinishCommand();
}

void TForm1::CloseButtonClick() {
  if (busy_) return;
  // An empty status clears the status line.
  EndRun("");
}

void TForm1::Timer1Timer() {
  // Stopped during the tick and started again at the end, so ticks never overlap and the interval
  // counts from the end of this one.
  Timer1->stop();
  PumpTick(ApdComPort1, probe::SendProbeData);
  // The port closes by itself only when its device goes away; the run is
  // then over, and the window says so rather than "Open." with nothing
  // flowing.
  if (bridge_.PcPortOpened && !ApdComPort1.Open() && !busy_) {
    EndRun(kStatusPortLost);
  }
  Timer1->start();
}

void TForm1::Image1Click() {
  platform::OpenWebAddress(LANTERNWAY_MAKER_URL);
}
void TForm1::Image2Click() {
  platform::OpenWebAddress(LANTERNWAY_VENDOR_URL);
}
void TForm1::Label9Click() {
  platform::OpenWebAddress(LANTERNWAY_MAKER_URL);
}

void TForm1::Label9MouseEnter() {
  // While the pointer is over the link, its background turns the dark highlight colour;
  // Label9MouseLeave restores the transparent one.
  Label9->setStyleSheet(QString("color: white; background: %1;").arg(kLinkHighlight.name()));
}

void TForm1::Label9MouseLeave() {
  Label9->setStyleSheet("color: white; background: transparent;");
}

}  // namespace app
