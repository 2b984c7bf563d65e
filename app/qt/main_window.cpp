/*
 * Builds the Qt main window as three stacked bands and keeps them sized to the window. The top
 * band holds the logo, the gradient banner, the badge, the pick lists, the two buttons and the
 * status line; the framed middle band holds the help list; the bottom band holds the rights
 * notice. The window is the WindowView that its commands_ member drives. Button clicks, the first
 * show, close requests and every timer tick go to commands_. It answers through ShowStatus, the
 * Enable methods, ChosenSettings, ShowTerminalPort and CloseWindow. The timer is stopped during
 * each Tick and started again afterwards.
 */
#include "app/qt/main_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>

#include "app/qt/link_widgets.h"
#include "app/qt/pictures.h"
#include "platform/web_address.h"

namespace app {

// Points at the window from the end of its constructor until its destructor.
TForm1* Form1 = nullptr;

namespace {

// Takes 0xRRGGBB. QColor::fromRgb ignores the alpha byte of a QRgb and makes the colour opaque, so
// 0x336699 gives an opaque colour with red 0x33, green 0x66 and blue 0x99.
QColor Rgb(std::uint32_t rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb));
}

// The families in kTextFonts are passed in order, so the first installed one is used. The size is
// set in pixels rather than points.
QFont TextFont(int pixelSize, bool underline = false) {
  QStringList families;
  for (const char* family : kTextFonts) families.append(family);
  QFont font(families);
  font.setPixelSize(pixelSize);
  font.setUnderline(underline);
  return font;
}

// White text on a transparent ground lets the banner gradient show through. adjustSize makes the
// label exactly as wide as its text, which RightAlignedLabel needs.
QLabel* BannerLabel(QWidget* band, const char* text, int pixelSize) {
  auto* label = new QLabel(text, band);
  label->setFont(TextFont(pixelSize));
  label->setStyleSheet("color: white; background: transparent;");
  label->adjustSize();
  return label;
}

// A right-aligned label whose right edge sits at `right`.
QLabel* RightAlignedLabel(QWidget* band, const char* text, Place rightTop) {
  QLabel* label = BannerLabel(band, text, 15);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The width comes from the adjustSize in BannerLabel. For example, a right edge of 300 and a
  // width of 40 put the label's left edge at 260.
  label->move(rightTop.x - label->width(), rightTop.y);
  return label;
}

QRect Rect(Box box) {
  return QRect(box.left, box.top, box.width, box.height);
}

// N is taken from the array, so every entry is added. A non-editable list lets the user pick only
// the listed entries.
template <std::size_t N>
QComboBox* PickList(QWidget* band, const char* const (&entries)[N], int initial, Box box) {
  auto* list = new QComboBox(band);
  for (const char* entry : entries) list->addItem(entry);
  list->setEditable(false);
  list->setCurrentIndex(initial);
  list->setFont(TextFont(11));
  list->setGeometry(Rect(box));
  return list;
}

}  // namespace

// The band pointers are stored before LayBands, which uses them. Form1 is set only after every
// control exists and the timer runs.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(kWindowCaption);
  setWindowIcon(WindowIcon());
  setFont(TextFont(13));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kClientWidth, kClientHeight);
  // Smaller, the badge at the right edge would slide over the buttons.
  setMinimumSize(kClientWidth, kClientHeight);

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

  Label10 = BannerLabel(top, kHeading, 15);
  Label10->move(kHeadingAt.x, kHeadingAt.y);
  Label9 = new LinkLabel(kHomepageLink, top);
  Label9->setFont(TextFont(11, true));
  Label9->setCursor(Qt::PointingHandCursor);
  // Gives the link its plain, unhighlighted style before its first hover.
  Label9MouseLeave();
  Label9->adjustSize();
  Label9->move(kHomepageLinkAt.x, kHomepageLinkAt.y);
  Label4 = RightAlignedLabel(top, kPortLabel, kPortLabelRightTop);
  PortBox = PickList(top, kPortEntries, kInitialPort, kPortList);
  // The port list opens showing up to 9 entries.
  PortBox->setMaxVisibleItems(9);
  Label5 = RightAlignedLabel(top, kBaudLabel, kBaudLabelRightTop);
  BaudBox = PickList(top, kBaudEntries, kInitialBaud, kBaudList);
  Label3 = RightAlignedLabel(top, kBitsLabel, kBitsLabelRightTop);
  BitsBox = PickList(top, kBitsEntries, kInitialBits, kBitsList);
  Label1 = RightAlignedLabel(top, kParityLabel, kParityLabelRightTop);
  ParityBox = PickList(top, kParityEntries, kInitialParity, kParityList);
  startbutton = new QPushButton(kOpenCaption, top);
  startbutton->setGeometry(Rect(kOpenButton));
  CloseButton = new QPushButton(kCloseCaption, top);
  CloseButton->setGeometry(Rect(kCloseButton));
  // Disabled until commands_ calls EnableClose once a run is open.
  CloseButton->setEnabled(false);
  // The status line starts empty. It takes the fixed box of kStatusLine rather than a size fitted
  // to its text, so later, longer status texts still have room.
  Attemptingtoopenlabel = BannerLabel(top, "", 11);
  Attemptingtoopenlabel->setGeometry(Rect(kStatusLine));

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
  // A fixed text: once the run's controls are disabled, focus would move here
  // and frame the first line.
  ListBox1->setFocusPolicy(Qt::NoFocus);
  for (const char* line : kHelpLines) {
    ListBox1->addItem(line);
  }

  // Bottom band: the rights notice and the web address.
  auto* bottom = new QFrame(this);
  bottom->setObjectName("BottomBand");
  bottom->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The object-name selector matters because QLabel derives from QFrame. A bare QFrame rule would
  // also paint the rights notice label.
  bottom->setStyleSheet(
      QString("QFrame#BottomBand { background-color: %1; }").arg(Rgb(kBottomBandColor).name()));
  // The notice text is followed directly by the maker's web address.
  RightsNotice = new QLabel(QString(kRightsNotice) + kMakerUrl, bottom);
  RightsNotice->setFont(TextFont(11));
  RightsNotice->setStyleSheet("color: white; background: transparent;");
  RightsNotice->adjustSize();
  RightsNotice->move(kRightsNoticeAt.x, kRightsNoticeAt.y);

  topBand_ = top;
  middleBand_ = middle;
  bottomBand_ = bottom;
  // The first layout, made before the window has a size of its own; resizeEvent calls LayBands
  // again on every later resize.
  LayBands();

  connect(Image1, &ClickableImage::clicked, this, &TForm1::Image1Click);
  connect(Image2, &ClickableImage::clicked, this, &TForm1::Image2Click);
  connect(Label9, &LinkLabel::clicked, this, &TForm1::Label9Click);
  connect(Label9, &LinkLabel::entered, this, &TForm1::Label9MouseEnter);
  connect(Label9, &LinkLabel::left, this, &TForm1::Label9MouseLeave);
  connect(startbutton, &QPushButton::clicked, this, &TForm1::startbuttonClick);
  connect(CloseButton, &QPushButton::clicked, this, &TForm1::CloseButtonClick);

  // Fires every 1 ms and drives the data pump through Timer1Timer.
  Timer1 = new platform::TickTimer(this);
  Timer1->setInterval(1);
  connect(Timer1, &platform::TickTimer::timeout, this, &TForm1::Timer1Timer);
  Timer1->start();

  Form1 = this;
}

TForm1::~TForm1() {
  // Cleared only when Form1 still points at this window.
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormShow() {
  commands_.Shown();
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show centres the window and calls FormShow. Later show events, such as
  // restoring from minimised, stop here.
  if (shown_) return;
  shown_ = true;
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    // The available geometry leaves out task bars. With its centre at (960, 520) and an 800 x 600
    // frame, the frame's top left goes to (560, 220).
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
  // With a 132-wide logo, a 187-wide badge and a window 800 wide, the banner runs from x 132 and
  // is 481 wide. The badge starts at x 613.
  const int w = width();
  const int h = height();
  topBand_->setGeometry(0, 0, w, kTopBandHeight);
  Image1->setGeometry(0, 0, kLogoWidth, kPictureHeight);
  Image2->setGeometry(w - kBadgeWidth, 0, kBadgeWidth, kPictureHeight);
  // The width is clamped at zero when the window is narrower than the logo and badge together. 110
  // is the banner picture's height. lower() keeps the banner below its siblings in the top band.
  Image3->setGeometry(kLogoWidth, 0, std::max(w - kLogoWidth - kBadgeWidth, 0), 110);
  Image3->lower();
  bottomBand_->setGeometry(0, h - kBottomBandHeight, w, kBottomBandHeight);
  middleBand_->setGeometry(0, kTopBandHeight, w,
                           std::max(h - kTopBandHeight - kBottomBandHeight, 0));
  // contentsRect leaves out the frame's line, so the help list sits inside the raised bevel.
  ListBox1->setGeometry(middleBand_->contentsRect());
}

void TForm1::closeEvent(QCloseEvent* event) {
  // commands_ decides. When it answers false, the window stays open. Termination signals reach
  // here too, through close().
  if (commands_.CloseRequested()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TForm1::startbuttonClick() {
  commands_.OpenClicked();
}

void TForm1::CloseButtonClick() {
  commands_.CloseClicked();
}

void TForm1::Timer1Timer() {
  // Stopping the timer during Tick means the next tick comes one interval after Tick returns.
  // Ticks cannot arrive while one is still being handled.
  Timer1->stop();
  commands_.Tick();
  Timer1->start();
}

void TForm1::ShowStatus(const char* text) {
  Attemptingtoopenlabel->setText(text);
}

void TForm1::ShowTerminalPort(const std::string& path) {
  // An empty path clears the tooltip. A non-empty path shows the same tooltip on the port list and
  // on the status line.
  const QString tip = path.empty() ? QString() : "Terminal port: " + QString::fromStdString(path);
  PortBox->setToolTip(tip);
  Attemptingtoopenlabel->setToolTip(tip);
}

void TForm1::EnableOpen(bool enabled) {
  startbutton->setEnabled(enabled);
}

void TForm1::EnableClose(bool enabled) {
  CloseButton->setEnabled(enabled);
}

void TForm1::EnableLists(bool enabled) {
  PortBox->setEnabled(enabled);
  BaudBox->setEnabled(enabled);
  ParityBox->setEnabled(enabled);
  BitsBox->setEnabled(enabled);
}

LineSettings TForm1::ChosenSettings() {
  // The order is port, baud, parity, bits. Parity comes before bits here, although the lists are
  // created with bits first.
  return SettingsFromSelections(PortBox->currentIndex(), BaudBox->currentIndex(),
                                ParityBox->currentIndex(), BitsBox->currentIndex());
}

void TForm1::CloseWindow() {
  // close() sends a close event, so closeEvent asks commands_.CloseRequested again before the
  // window goes.
  close();
}

void TForm1::Image1Click() {
  // The logo and the homepage link open kMakerUrl; the badge opens kVendorUrl.
  platform::OpenWebAddress(kMakerUrl);
}
void TForm1::Image2Click() {
  platform::OpenWebAddress(kVendorUrl);
}
void TForm1::Label9Click() {
  platform::OpenWebAddress(kMakerUrl);
}

void TForm1::Label9MouseEnter() {
  // Gives the link an opaque highlight ground while the pointer is over it; Label9MouseLeave puts
  // back the transparent one.
  Label9->setStyleSheet(QString("color: white; background: %1;").arg(Rgb(kLinkHighlight).name()));
}

void TForm1::Label9MouseLeave() {
  Label9->setStyleSheet("color: white; background: transparent;");
}

}  // namespace app
