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
#include "app/window_commands.h"
#include "app/window_texts.h"
#include "platform/qt/tick_timer.h"

namespace app {

class ClickableImage;
class LinkLabel;

class TForm1 : public QWidget, private WindowView {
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

  Bridge& TheBridge() { return commands_.TheBridge(); }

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
  // WindowView
  void ShowStatus(const char* text) override;
  void EnableOpen(bool enabled) override;
  void EnableClose(bool enabled) override;
  void EnableLists(bool enabled) override;
  LineSettings ChosenSettings() override;
  void CloseWindow() override;
  void ShowTerminalPort(const std::string& path) override;

  void LayBands();

  QWidget* topBand_ = nullptr;
  QWidget* middleBand_ = nullptr;
  QWidget* bottomBand_ = nullptr;

  WindowCommands commands_{*this, ApdComPort1};
  bool shown_ = false;
};

// The one main window while it exists.
extern TForm1* Form1;

}  // namespace app
