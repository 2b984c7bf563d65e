#pragma once

// The main window: the selections of a bridging run, its two commands, the
// status line, the help text, the links, and the 1 ms timer of the data pump.

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include "app/bridge.h"
#include "app/com_port.h"
#include "platform/qt/tick_timer.h"

namespace app {

inline constexpr const char* kWindowCaption = "Tessaro/KESTRA/Voskar Lanternway v2.01";
inline constexpr const char* kStatusOpening = "Attempting to open port ...";
inline constexpr const char* kStatusOpen = "Open.";
inline constexpr const char* kStatusPortFailed = "Failed to Open COM Port.";
inline constexpr const char* kStatusProbeFailed =
    "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable.";
// The PC port went away during a run (adapter unplugged, the other end of a
// pty pair gone), and the run was ended.
inline constexpr const char* kStatusPortLost = "COM Port lost.";
inline constexpr std::uint32_t kCloseSettleMs = 200;

class ClickableImage;
class LinkLabel;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, by the names the rest of the program knows them by.
  ClickableImage* Image1;
  QLabel* Image3;
  ClickableImage* Image2;
  QLabel* Label10;
  LinkLabel* Label9;
  QLabel* Label4;
  QComboBox* PortBox;
  QLabel* Label5;
  QComboBox* BaudBox;
  QLabel* Label3;
  QComboBox* BitsBox;
  QLabel* Label1;
  QComboBox* ParityBox;
  QPushButton* startbutton;
  QPushButton* CloseButton;
  QLabel* Attemptingtoopenlabel;
  QListWidget* ListBox1;
  QLabel* RightsNotice;
  platform::TickTimer* Timer1;
  ComPort ApdComPort1;

  Bridge& TheBridge() { return bridge_; }

 public slots:
  void FormShow();
  void startbuttonClick();
  void CloseButtonClick();
  void Timer1Timer();
  void Image1Click();
  void Image2Click();
  void Label9Click();
  void Label9MouseEnter();
  void Label9MouseLeave();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void SetListsEnabled(bool enabled);
  void LayBands();
  // Ends the run as "Close Port" does and leaves `status` on the status line.
  void EndRun(const char* status);
  // A close of the window that arrived while a command was running, and so
  // waited for it, is carried out now.
  void FinishCommand();

  QWidget* topBand_ = nullptr;
  QWidget* middleBand_ = nullptr;
  QWidget* bottomBand_ = nullptr;

  Bridge bridge_{ApdComPort1};
  bool shown_ = false;
  bool closed_ = false;
  // An open or close is running; the window may process messages meanwhile.
  bool busy_ = false;
  bool closeWaiting_ = false;
};

// The one main window while it exists.
extern TForm1* Form1;

}  // namespace app
