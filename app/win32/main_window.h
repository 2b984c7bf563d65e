#pragma once

// The main window on Windows, built from the system's own controls: the
// selections of a bridging run, its two commands, the status line, the help
// text, the links, and the data pump's 1 ms clock. What it shows and where
// comes from app/window_texts.h; what its commands do, from WindowCommands.

#include <windows.h>

#include <memory>

#include "app/com_port.h"
#include "app/window_commands.h"
#include "app/window_texts.h"
#include "platform/win32/tick_timer.h"

namespace app {

class TForm1 final : private WindowView {
 public:
  TForm1() = default;
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Makes the window, centred on the screen, and shows it as `show` says.
  // False when it cannot be made.
  bool Create(HINSTANCE instance, int show);
  HWND Handle() const { return window_; }

  Bridge& TheBridge() { return commands_.TheBridge(); }

  // The event handlers, by the names the other windows give them.
  void FormShow();
  void startbuttonClick();
  void CloseButtonClick();
  void Timer1Timer();
  void Image1Click();
  void Image2Click();
  void Label9Click();
  void Label9MouseEnter();
  void Label9MouseLeave();

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK LinkProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR id, DWORD_PTR data);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

  void MakeControls();
  // The fonts for the window's current DPI, and every control placed and
  // sized for it: the layout is in 96-DPI units, scaled here.
  void MakeFonts();
  void DeleteFonts();
  void PlaceControls();
  int Scaled(int units) const;
  Box Scaled(Box units) const;
  // The monitor's DPI changed: the window takes the size and place the system
  // suggests and lays itself out again.
  void DpiChanged(UINT dpi, const RECT& suggested);
  // The bands follow the window's size; the banner fills the space between
  // the logo and the badge.
  void LayBands(int width, int height);
  void Paint();
  // The labels on the bands, as opposed to the lists, which also ask for
  // static colours while disabled.
  bool IsLabel(HWND control) const;
  LRESULT StaticColours(HDC dc, HWND control);
  void Command(int id, int code);

  // WindowView
  void ShowStatus(const char* text) override;
  void EnableOpen(bool enabled) override;
  void EnableClose(bool enabled) override;
  void EnableLists(bool enabled) override;
  LineSettings ChosenSettings() override;
  void CloseWindow() override;
  // Windows has no port of Lanternway's own: never a path to show.
  void ShowTerminalPort(const std::string& /*path*/) override {}

  HWND window_ = nullptr;
  HINSTANCE instance_ = nullptr;

  // The controls, by the names the other windows give them. The two
  // pictures are click areas over the top band, which draws them.
  HWND Image1 = nullptr;
  HWND Image2 = nullptr;
  HWND Label10 = nullptr;
  HWND Label9 = nullptr;
  HWND Label4 = nullptr;
  HWND PortBox = nullptr;
  HWND Label5 = nullptr;
  HWND BaudBox = nullptr;
  HWND Label3 = nullptr;
  HWND BitsBox = nullptr;
  HWND Label1 = nullptr;
  HWND ParityBox = nullptr;
  HWND startbutton = nullptr;
  HWND CloseButton = nullptr;
  HWND Attemptingtoopenlabel = nullptr;
  HWND ListBox1 = nullptr;
  HWND RightsNotice = nullptr;

  // The top band as drawn for the current width: logo, banner and badge.
  // Its pattern brush is the ground of the labels that lie on it.
  HBITMAP logo_ = nullptr;
  HBITMAP badge_ = nullptr;
  HBITMAP topBand_ = nullptr;
  HBRUSH topBandBrush_ = nullptr;
  HBRUSH bottomBandBrush_ = nullptr;
  HBRUSH highlightBrush_ = nullptr;
  HFONT windowFont_ = nullptr;
  HFONT labelFont_ = nullptr;
  HFONT headingFont_ = nullptr;
  HFONT smallFont_ = nullptr;
  HFONT linkFont_ = nullptr;
  HFONT helpFont_ = nullptr;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;

  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  bool linkHighlighted_ = false;
  bool shown_ = false;

  ComPort ApdComPort1;
  WindowCommands commands_{*this, ApdComPort1};
  std::unique_ptr<platform::TickTimer> Timer1;
};

}  // namespace app
