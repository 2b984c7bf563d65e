/*
 * Builds the main window with the Win32 API. The class's window procedure finds the TForm1 through
 * GWLP_USERDATA and hands each message to Handle. WM_CREATE makes the controls at zero size.
 * PlaceControls then makes fonts and places every control at the window's DPI, and does so again
 * on each WM_DPICHANGED. The top band is not a child window. LayBands renders it into a bitmap,
 * which Paint copies to the client area and which serves as a pattern brush for the transparent
 * labels over it. Clicks, ticks and close requests go to the same WindowCommands that the Qt
 * window uses.
 */
#include "app/win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>

#include "app/win32/pictures.h"
#include "app/window_texts.h"
#include "platform/web_address.h"
#include "platform/win32/dialog_owner.h"

namespace app {
namespace {

// Registered in Create. A class already registered by an earlier Create is accepted.
constexpr char kWindowClass[] = "LanternwayMainWindow";
// The data pump's tick, posted by the tick timer.
constexpr UINT kTickMessage = WM_APP + 1;

// Each id is passed as the control's HMENU and comes back as the low word of WM_COMMAND's wParam.
// The ids count up from 100.
enum ControlId : int {
  kImage1Id = 100,
  kImage2Id,
  kLabel9Id,
  kPortBoxId,
  kBaudBoxId,
  kBitsBoxId,
  kParityBoxId,
  kOpenId,
  kCloseId,
  kStatusId,
  kHelpId,
};

// Between the heading's end and the homepage link.
constexpr int kHeadingGap = 8;

// Takes 0xRRGGBB, but a COLORREF holds red in its low byte. RGB reorders the bytes: 0x102030
// becomes 0x302010.
constexpr COLORREF Colour(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFFu, (rgb >> 8) & 0xFFu, rgb & 0xFFu);
}

// Sets the flag and returns 0, which stops the enumeration at the first face found.
int CALLBACK FamilyFound(const LOGFONTA* /*font*/, const TEXTMETRICA* /*metrics*/, DWORD /*type*/,
                         LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// The first of the texts' font families that is installed. The font mapper
// would otherwise put a font of its own choosing in place of a missing one,
// however unlike in width.
const char* TextFamily() {
  // Searched once, on the first call, through a function-local static. When none of the families
  // is installed, the first one in the list is named anyway.
  static const char* const family = [] {
    HDC dc = GetDC(nullptr);
    const char* chosen = kTextFonts[0];
    for (const char* candidate : kTextFonts) {
      LOGFONTA wanted{};
      wanted.lfCharSet = DEFAULT_CHARSET;
      lstrcpynA(wanted.lfFaceName, candidate, LF_FACESIZE);
      bool found = false;
      EnumFontFamiliesExA(dc, &wanted, &FamilyFound, reinterpret_cast<LPARAM>(&found), 0);
      if (found) {
        chosen = candidate;
        break;
      }
    }
    ReleaseDC(nullptr, dc);
    return chosen;
  }();
  return family;
}

HFONT TextFont(int pixels, bool underline = false) {
  // A negative height asks for a character height in pixels; callers pass sizes already scaled to
  // the DPI. The caller owns the returned font and must delete it with DeleteObject.
  return CreateFontA(-pixels, 0, 0, 0, FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     VARIABLE_PITCH | FF_SWISS, TextFamily());
}

SIZE TextSize(HWND window, HFONT font, const char* text) {
  HDC dc = GetDC(window);
  // The font is selected only for the measurement. The previous object is put back before the DC
  // is released.
  const HGDIOBJ previous = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32A(dc, text, static_cast<int>(std::char_traits<char>::length(text)), &size);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return size;
}

// The DPI calls of Windows 10 1607 and later, looked up at run time: earlier
// systems scale the window themselves, at the system's DPI.
using DpiForWindowCall = UINT(WINAPI*)(HWND);
using DpiForSystemCall = UINT(WINAPI*)();
using AdjustForDpiCall = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);

template <typename Call>
Call UserCall(const char* name) {
  // GetModuleHandleA finds user32 without loading it. A missing module or export yields nullptr,
  // and every caller then falls back to an older call.
  HMODULE user = GetModuleHandleA("user32.dll");
  if (user == nullptr) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(user, name)));
}

UINT ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  // A DC that reports no DPI counts as 96.
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT WindowDpi(HWND window) {
  // Looked up once. A result of 0, as for a window handle the call rejects, falls back to the
  // screen's DPI.
  static const auto call = UserCall<DpiForWindowCall>("GetDpiForWindow");
  if (call != nullptr && window != nullptr) {
    const UINT dpi = call(window);
    if (dpi != 0) return dpi;
  }
  return ScreenDpi();
}

UINT SystemDpi() {
  static const auto call = UserCall<DpiForSystemCall>("GetDpiForSystem");
  return call != nullptr ? call() : ScreenDpi();
}

void AdjustForDpi(RECT& area, DWORD style, UINT dpi) {
  static const auto call = UserCall<AdjustForDpiCall>("AdjustWindowRectExForDpi");
  // The fallback computes the frame from the system's metrics and ignores the DPI asked for.
  if (call == nullptr || call(&area, style, FALSE, 0, dpi) == 0) {
    AdjustWindowRectEx(&area, style, FALSE, 0);
  }
}

HWND Child(HWND parent, const char* kind, const char* text, DWORD style, Box box, int id,
           HFONT font) {
  HWND control = CreateWindowExA(
      0, kind, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, box.left, box.top, box.width,
      box.height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)), nullptr);
  // A null font leaves the control with the system font until PlaceControls sets one. FALSE skips
  // the redraw.
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void Put(HWND control, Box box) {
  SetWindowPos(control, nullptr, box.left, box.top, box.width, box.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// A label: placed and sized later, to its text in the font of the DPI.
HWND Label(HWND parent, const char* text, DWORD style = 0, int id = 0) {
  // SS_NOPREFIX shows an '&' in the text as it is, rather than as an underlined key.
  return Child(parent, "STATIC", text, SS_NOPREFIX | style, Box{0, 0, 0, 0}, id, nullptr);
}

// A label in `font`, sized to its text; its left edge at `left` (its right
// edge there when `rightAligned`).
void FitLabel(HWND parent, HWND label, HFONT font, int left, int top, bool rightAligned = false) {
  SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  char text[256] = {};
  // Reads back at most 255 characters; only those are measured.
  GetWindowTextA(label, text, sizeof text);
  const SIZE size = TextSize(parent, font, text);
  // When right-aligned, a right edge at 300 and a text 40 wide put the label at x 260, 40 wide.
  Put(label, Box{rightAligned ? left - size.cx : left, top, size.cx, size.cy});
}

// A pick-only list, placed later.
template <std::size_t N>
HWND PickList(HWND parent, const char* const (&entries)[N], int initial, int id) {
  // CBS_DROPDOWNLIST makes the selection field pick-only; WS_TABSTOP lets Tab reach it through
  // IsDialogMessageA in the message loop.
  HWND list = Child(parent, "COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP,
                    Box{0, 0, 0, 0}, id, nullptr);
  for (const char* entry : entries) {
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
  }
  SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(initial), 0);
  return list;
}

// The list's box (in pixels) is that of the closed list; the opened list
// shows up to `shown` entries below it. `frame` is the closed list's frame,
// top and bottom together.
void PlaceList(HWND list, HFONT font, Box box, int frame, int shown) {
  SendMessageA(list, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // A wParam of -1 sets the height of the selection field rather than of the entries. A 24-pixel
  // box with a frame of 6 gives a field of 18.
  SendMessageA(list, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), box.height - frame);
  const int rows = std::min(static_cast<int>(SendMessageA(list, CB_GETCOUNT, 0, 0)), shown);
  const int entryHeight = static_cast<int>(SendMessageA(list, CB_GETITEMHEIGHT, 0, 0));
  // A combo box's window height includes its opened list. A box 24 high, 12 entries capped at 9
  // shown and 16-pixel rows give 24 + 144 + 2 = 170.
  Put(list, Box{box.left, box.top, box.width, box.height + rows * entryHeight + 2});
}

int Selection(HWND list) {
  // CB_GETCURSEL returns CB_ERR, which is -1, when nothing is selected.
  return static_cast<int>(SendMessageA(list, CB_GETCURSEL, 0, 0));
}

RECT PlaceIn(HWND control, HWND parent) {
  RECT area{};
  GetWindowRect(control, &area);
  // Maps the two corners of the screen rectangle into the parent's client coordinates.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&area), 2);
  return area;
}

}  // namespace

TForm1::~TForm1() {
  // The timer goes first, so no tick arrives while the window is torn down.
  Timer1.reset();
  if (window_ != nullptr) {
    // A window that was not closed: what a run holds is let go here.
    commands_.CloseRequested();
    DestroyWindow(window_);
  }
  // The GDI objects are deleted after the window and its controls are gone, so no control still
  // uses them.
  for (HGDIOBJ object :
       {static_cast<HGDIOBJ>(logo_), static_cast<HGDIOBJ>(badge_), static_cast<HGDIOBJ>(topBand_),
        static_cast<HGDIOBJ>(topBandBrush_), static_cast<HGDIOBJ>(bottomBandBrush_),
        static_cast<HGDIOBJ>(highlightBrush_)}) {
    if (object != nullptr) DeleteObject(object);
  }
  DeleteFonts();
  if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

bool TForm1::Create(HINSTANCE instance, int show) {
  instance_ = instance;
  // Icons at the system's large and small icon sizes. The class uses them, and the destructor
  // destroys them.
  bigIcon_ = LanternIcon(GetSystemMetrics(SM_CXICON));
  smallIcon_ = LanternIcon(GetSystemMetrics(SM_CXSMICON));

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TForm1::WindowProcedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = bigIcon_;
  windowClass.hIconSm = smallIcon_;
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // A system colour index plus one is the Win32 way to name a system brush as a class background.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The window's outer size for the client area it starts with, centred in
  // the screen's work area.
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const UINT systemDpi = SystemDpi();
  dpi_ = systemDpi;
  // The client size is scaled to the system DPI, and AdjustForDpi adds the frame. At 144 DPI a
  // client 600 wide becomes 900.
  RECT outer{0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
  AdjustForDpi(outer, kStyle, dpi_);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  RECT work{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  // The max with 0 starts a window larger than the work area at its top-left corner instead of off
  // screen.
  const int left = work.left + std::max<LONG>((work.right - work.left - width) / 2, 0);
  const int top = work.top + std::max<LONG>((work.bottom - work.top - height) / 2, 0);

  window_ = CreateWindowExA(0, kWindowClass, kWindowCaption, kStyle, left, top, width, height,
                            nullptr, nullptr, instance, this);
  if (window_ == nullptr) return false;
  // On a monitor of another DPI than the system's, the window is made there
  // at the system's size: it takes its own.
  if (WindowDpi(window_) != systemDpi) {
    const UINT dpi = WindowDpi(window_);
    // The size is scaled directly to the window's DPI. The top-left corner stays where it was, and
    // DpiChanged lays the controls out again before resizing the window.
    RECT area{0, 0, MulDiv(kClientWidth, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(kClientHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustForDpi(area, kStyle, dpi);
    DpiChanged(dpi, RECT{left, top, left + area.right - area.left, top + area.bottom - area.top});
  }
  platform::SetDialogOwner(window_);
  // The timer starts only after the window and every control exist, since each tick runs
  // commands_.Tick.
  Timer1 = std::make_unique<platform::TickTimer>(window_, kTickMessage);
  Timer1->Start();
  ShowWindow(window_, show);
  UpdateWindow(window_);
  return true;
}

LRESULT CALLBACK TForm1::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // WM_NCCREATE is where lpCreateParams carries the form. Messages sent before it find no user
    // data and go to DefWindowProcA.
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
    form->window_ = window;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  return form->Handle(message, wParam, lParam);
}

LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // The DPI of the monitor the window was made on. MakeControls and the fonts it places are
      // scaled by it.
      dpi_ = WindowDpi(window_);
      MakeControls();
      return 0;
    case WM_DPICHANGED:
      // HIWORD of wParam is the new vertical DPI; lParam points at the suggested window rectangle.
      DpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_SHOWWINDOW:
      // A nonzero wParam means the window is being shown. shown_ limits FormShow to the first
      // show.
      if (wParam != 0 && !shown_) {
        shown_ = true;
        FormShow();
      }
      break;
    case WM_SIZE:
      // LOWORD and HIWORD of lParam are the new client width and height.
      LayBands(LOWORD(lParam), HIWORD(lParam));
      return 0;
    case WM_GETMINMAXINFO: {
      // No smaller than at start: the badge at the right edge would slide
      // over the buttons.
      // Asked before the window exists too, while its DPI is not known yet.
      if (window_ == nullptr) {
        break;
      }
      // The initial client size at the current DPI plus the frame of the window's present style.
      RECT outer{0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
      AdjustForDpi(outer, static_cast<DWORD>(GetWindowLongPtrA(window_, GWL_STYLE)), dpi_);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize.x = outer.right - outer.left;
      limits->ptMinTrackSize.y = outer.bottom - outer.top;
      return 0;
    }
    case WM_PAINT:
      Paint();
      return 0;
    case WM_CTLCOLORSTATIC:
      // The labels and picture click areas get the band colours. Any other static-coloured
      // control, the lists, falls through.
      if (IsLabel(reinterpret_cast<HWND>(lParam))) {
        return StaticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      }
      // A list that asks for static colours for its field while enabled gets
      // the window's text colour, not the grey that marks a disabled one.
      if (IsWindowEnabled(reinterpret_cast<HWND>(lParam)) != 0) {
        const auto dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      // A disabled list goes on to DefWindowProcA and its grey.
      break;
    case WM_ENDSESSION:
      // The session ends without closing the window: the run ends here.
      if (wParam != 0) commands_.CloseRequested();
      return 0;
    case WM_SETCURSOR: {
      // wParam is the window under the pointer. Returning TRUE keeps the default processing from
      // setting the arrow again.
      const auto over = reinterpret_cast<HWND>(wParam);
      if (over == Image1 || over == Image2 || over == Label9) {
        SetCursor(LoadCursorA(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_COMMAND:
      // LOWORD of wParam is the control id, HIWORD the notification code.
      Command(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case kTickMessage:
      Timer1Timer();
      return 0;
    case WM_CLOSE:
      // The close goes through only when commands_ agrees. Returning 0 here keeps DefWindowProcA
      // from destroying the window regardless.
      if (commands_.CloseRequested()) DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      // Stops the ticks and clears the dialog owner before the window is gone. The quit code of 0
      // ends the message loop and becomes main's status.
      Timer1.reset();
      platform::SetDialogOwner(nullptr);
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      // Cleared user data sends any later message to DefWindowProcA. The null window_ tells the
      // destructor that the window is already destroyed.
      SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcA(window_, message, wParam, lParam);
}

void TForm1::MakeControls() {
  // The pictures and brushes are made first: LayBands and StaticColours, which run once the
  // controls exist, draw with them.
  logo_ = MakerLogo();
  badge_ = PartnerBadge();
  bottomBandBrush_ = CreateSolidBrush(Colour(kBottomBandColor));
  highlightBrush_ = CreateSolidBrush(Colour(kLinkHighlight));

  // SS_NOTIFY makes the statics report clicks as STN_CLICKED through WM_COMMAND. With no picture
  // of their own, they are click areas over the band bitmap.
  Image1 = Child(window_, "STATIC", "", SS_NOTIFY, Box{0, 0, 0, 0}, kImage1Id, nullptr);
  Image2 = Child(window_, "STATIC", "", SS_NOTIFY, Box{0, 0, 0, 0}, kImage2Id, nullptr);
  Label10 = Label(window_, kHeading);
  Label9 = Label(window_, kHomepageLink, SS_NOTIFY, kLabel9Id);
  // The subclass's data carries this, so LinkProcedure can reach the form.
  SetWindowSubclass(Label9, &TForm1::LinkProcedure, 0, reinterpret_cast<DWORD_PTR>(this));
  Label4 = Label(window_, kPortLabel, SS_RIGHT);
  PortBox = PickList(window_, kPortEntries, kInitialPort, kPortBoxId);
  Label5 = Label(window_, kBaudLabel, SS_RIGHT);
  BaudBox = PickList(window_, kBaudEntries, kInitialBaud, kBaudBoxId);
  Label3 = Label(window_, kBitsLabel, SS_RIGHT);
  BitsBox = PickList(window_, kBitsEntries, kInitialBits, kBitsBoxId);
  Label1 = Label(window_, kParityLabel, SS_RIGHT);
  ParityBox = PickList(window_, kParityEntries, kInitialParity, kParityBoxId);
  startbutton = Child(window_, "BUTTON", kOpenCaption, BS_PUSHBUTTON | WS_TABSTOP, Box{0, 0, 0, 0},
                      kOpenId, nullptr);
  CloseButton = Child(window_, "BUTTON", kCloseCaption, BS_PUSHBUTTON | WS_TABSTOP, Box{0, 0, 0, 0},
                      kCloseId, nullptr);
  // Disabled until commands_ enables it once a run is open.
  EnableWindow(CloseButton, FALSE);
  Attemptingtoopenlabel = Child(window_, "STATIC", "", SS_LEFT | SS_NOPREFIX | SS_LEFTNOWORDWRAP,
                                Box{0, 0, 0, 0}, kStatusId, nullptr);

  // The help text, in the middle band.
  ListBox1 =
      Child(window_, "LISTBOX", "", WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
            Box{0, 0, 0, 0}, kHelpId, nullptr);
  SetWindowLongPtrA(ListBox1, GWL_EXSTYLE, WS_EX_CLIENTEDGE);
  for (const char* line : kHelpLines) {
    SendMessageA(ListBox1, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
  }

  // The bottom band: the rights notice and the web address.
  const std::string notice = std::string(kRightsNotice) + kMakerUrl;
  // The static control copies the text when it is created, so the temporary string may go
  // afterwards.
  RightsNotice = Label(window_, notice.c_str());

  // The labels that overlap the pictures lie above them.
  for (HWND picture : {Image1, Image2}) {
    // The pictures go to the bottom of the sibling order.
    SetWindowPos(picture, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  PlaceControls();
}

// MulDiv rounds to the nearest: 13 units at 144 DPI gives 19.5, rounded to 20.
int TForm1::Scaled(int units) const {
  return MulDiv(units, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

Box TForm1::Scaled(Box units) const {
  return Box{Scaled(units.left), Scaled(units.top), Scaled(units.width), Scaled(units.height)};
}

void TForm1::MakeFonts() {
  DeleteFonts();
  windowFont_ = TextFont(Scaled(13));
  labelFont_ = TextFont(Scaled(15));
  smallFont_ = TextFont(Scaled(11));
  linkFont_ = TextFont(Scaled(11), true);
  // A size smaller than the window's, so that all eight lines show in the
  // band at the window's initial size.
  helpFont_ = TextFont(Scaled(12));
  // The heading ends before the homepage link: a family wider than the one
  // the places were made for gets a smaller size.
  const int room = Scaled(kHomepageLinkAt.x - kHeadingGap) - Scaled(kHeadingAt.x);
  // Starts at 15 units and shrinks one pixel at a time until the heading fits the room or the size
  // reaches 9 units. At 96 DPI, with the heading at x 140 and the link at x 400, the room is 392 -
  // 140 = 252. Every size that does not fit is deleted before the next is tried.
  for (int size = Scaled(15);; --size) {
    headingFont_ = TextFont(size);
    if (size <= Scaled(9) || TextSize(window_, headingFont_, kHeading).cx <= room) break;
    DeleteObject(headingFont_);
  }
}

void TForm1::DeleteFonts() {
  for (HFONT* font :
       {&windowFont_, &labelFont_, &headingFont_, &smallFont_, &linkFont_, &helpFont_}) {
    // Each handle is set to null, so a second call deletes nothing twice.
    if (*font != nullptr) DeleteObject(*font);
    *font = nullptr;
  }
}

void TForm1::PlaceControls() {
  // The controls let go of the old fonts before they are deleted.
  const HFONT oldFonts[] = {windowFont_, labelFont_, headingFont_,
                            smallFont_,  linkFont_,  helpFont_};
  // Setting the members to null keeps the DeleteFonts inside MakeFonts from deleting fonts that
  // controls still hold.
  windowFont_ = labelFont_ = headingFont_ = smallFont_ = linkFont_ = helpFont_ = nullptr;
  MakeFonts();

  // Both pictures are placed at the origin. LayBands moves the badge to the right edge.
  Put(Image1, Box{0, 0, Scaled(kLogoWidth), Scaled(kPictureHeight)});
  Put(Image2, Box{0, 0, Scaled(kBadgeWidth), Scaled(kPictureHeight)});
  FitLabel(window_, Label10, headingFont_, Scaled(kHeadingAt.x), Scaled(kHeadingAt.y));
  FitLabel(window_, Label9, linkFont_, Scaled(kHomepageLinkAt.x), Scaled(kHomepageLinkAt.y));
  for (const auto& [label, rightTop] :
       {std::pair{Label4, kPortLabelRightTop}, std::pair{Label5, kBaudLabelRightTop},
        std::pair{Label3, kBitsLabelRightTop}, std::pair{Label1, kParityLabelRightTop}}) {
    FitLabel(window_, label, labelFont_, Scaled(rightTop.x), Scaled(rightTop.y), true);
  }
  // The closed list's height is its selection field's plus the frame's 6
  // pixels.
  PlaceList(PortBox, smallFont_, Scaled(kPortList), Scaled(6), 9);
  // The baud, bits and parity lists open showing up to 8 entries; the port list shows 9.
  PlaceList(BaudBox, smallFont_, Scaled(kBaudList), Scaled(6), 8);
  PlaceList(BitsBox, smallFont_, Scaled(kBitsList), Scaled(6), 8);
  PlaceList(ParityBox, smallFont_, Scaled(kParityList), Scaled(6), 8);
  for (const auto& [control, box, font] :
       {std::tuple{startbutton, kOpenButton, windowFont_},
        std::tuple{CloseButton, kCloseButton, windowFont_},
        std::tuple{Attemptingtoopenlabel, kStatusLine, smallFont_}}) {
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    Put(control, Scaled(box));
  }
  SendMessageA(ListBox1, WM_SETFONT, reinterpret_cast<WPARAM>(helpFont_), FALSE);
  int widest = 0;
  for (const char* line : kHelpLines) {
    widest = std::max<int>(widest, TextSize(window_, helpFont_, line).cx);
  }
  // The widest help line plus an 8-unit margin. The list scrolls sideways when it is narrower than
  // this.
  const int extent = widest + Scaled(8);
  SendMessageA(ListBox1, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(extent), 0);
  // Sized here at the origin. LayBands moves it into the bottom band.
  FitLabel(window_, RightsNotice, smallFont_, 0, 0);

  // The old fonts are deleted only now that every control holds a new one.
  for (HFONT font : oldFonts) {
    if (font != nullptr) DeleteObject(font);
  }
  RECT client{};
  GetClientRect(window_, &client);
  // The bands depend on the new sizes, so they are laid out again at the current client size.
  LayBands(client.right, client.bottom);
}

void TForm1::DpiChanged(UINT dpi, const RECT& suggested) {
  // Set before PlaceControls, whose Scaled calls use it. The SetWindowPos after it causes a
  // WM_SIZE and so another LayBands.
  dpi_ = dpi;
  PlaceControls();
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::LayBands(int width, int height) {
  // Nothing is laid out before MakeControls has made the help list; WM_SIZE can arrive earlier.
  if (ListBox1 == nullptr) return;
  const int topBandHeight = Scaled(kTopBandHeight);
  const int bottomBandHeight = Scaled(kBottomBandHeight);
  const int logoWidth = Scaled(kLogoWidth);
  const int badgeWidth = Scaled(kBadgeWidth);
  // The top band as one picture at this width; the labels on it take their
  // ground from it.
  HDC screen = GetDC(window_);
  HDC band = CreateCompatibleDC(screen);
  // The width is kept at least 1, since a minimised window reports a client width of 0.
  HBITMAP picture = CreateCompatibleBitmap(screen, std::max(width, 1), topBandHeight);
  const HGDIOBJ previous = SelectObject(band, picture);
  RECT whole{0, 0, width, topBandHeight};
  FillRect(band, &whole, GetSysColorBrush(COLOR_BTNFACE));
  // The banner fills from the logo's right edge to the badge's left edge. Its right side is
  // clamped at the logo width, so the rectangle never runs backwards.
  PaintBanner(band, RECT{logoWidth, 0, std::max(width - badgeWidth, logoWidth), Scaled(110)});
  HDC source = CreateCompatibleDC(screen);
  // The pictures are drawn at 96 DPI and stretched to the window's.
  SetStretchBltMode(band, HALFTONE);
  // HALFTONE stretching needs the brush origin set after the mode is chosen.
  SetBrushOrgEx(band, 0, 0, nullptr);
  for (const auto& [bitmap, left, pictureWidth] :
       {std::tuple{logo_, 0, kLogoWidth}, std::tuple{badge_, width - badgeWidth, kBadgeWidth}}) {
    if (bitmap == nullptr) continue;
    const HGDIOBJ was = SelectObject(source, bitmap);
    // Each picture is drawn at 96 DPI, so it is copied from its unscaled size to its scaled one. A
    // picture that failed to be made is skipped.
    StretchBlt(band, left, 0, Scaled(pictureWidth), Scaled(kPictureHeight), source, 0, 0,
               pictureWidth, kPictureHeight, SRCCOPY);
    SelectObject(source, was);
  }
  DeleteDC(source);
  SelectObject(band, previous);
  DeleteDC(band);
  ReleaseDC(window_, screen);
  // The bitmap of the last layout and its brush are replaced. The brush is made anew from the new
  // bitmap.
  if (topBand_ != nullptr) DeleteObject(topBand_);
  if (topBandBrush_ != nullptr) DeleteObject(topBandBrush_);
  topBand_ = picture;
  topBandBrush_ = CreatePatternBrush(topBand_);

  SetWindowPos(Image2, nullptr, width - badgeWidth, 0, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The middle band's bevel is 2 pixels wide; the help list fills the rest.
  const int middleHeight = std::max(height - topBandHeight - bottomBandHeight, 0);
  const int bevel = Scaled(2);
  // A client 500 high, with bands of 140 and 40 and a bevel of 2, gives a middle band of 320 and a
  // list 316 high at y 142.
  SetWindowPos(ListBox1, nullptr, bevel, topBandHeight + bevel, std::max(width - 2 * bevel, 0),
               std::max(middleHeight - 2 * bevel, 0), SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(RightsNotice, nullptr, Scaled(kRightsNoticeAt.x),
               height - bottomBandHeight + Scaled(kRightsNoticeAt.y), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Invalidating the whole window, with erasing, repaints the new band bitmap and makes every
  // label ask for its colours again.
  InvalidateRect(window_, nullptr, TRUE);
}

void TForm1::Paint() {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window_, &paint);
  RECT client{};
  GetClientRect(window_, &client);
  if (topBand_ != nullptr) {
    HDC source = CreateCompatibleDC(dc);
    const HGDIOBJ previous = SelectObject(source, topBand_);
    // Copies the band bitmap made by the last LayBands.
    BitBlt(dc, 0, 0, client.right, Scaled(kTopBandHeight), source, 0, 0, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  const int topBandHeight = Scaled(kTopBandHeight);
  const int bottomBandHeight = Scaled(kBottomBandHeight);
  // The bottom is clamped at the top band's height, so a short window never gives the edge an
  // inverted rectangle.
  RECT middle{0, topBandHeight, client.right,
              std::max<LONG>(client.bottom - bottomBandHeight, topBandHeight)};
  DrawEdge(dc, &middle, EDGE_RAISED, BF_RECT);
  RECT bottom{0, client.bottom - bottomBandHeight, client.right, client.bottom};
  FillRect(dc, &bottom, bottomBandBrush_);
  DrawEdge(dc, &bottom, BDR_SUNKENOUTER, BF_RECT);
  EndPaint(window_, &paint);
}

bool TForm1::IsLabel(HWND control) const {
  // The picture click areas and the status line count as labels too. The pick lists do not.
  for (HWND label : {Image1, Image2, Label10, Label9, Label4, Label5, Label3, Label1,
                     Attemptingtoopenlabel, RightsNotice}) {
    if (control == label) return true;
  }
  return false;
}

// The labels (and the pictures' click areas) are transparent, with white
// text: those on the top band take the band's picture as their ground, the
// rights notice the bottom band's colour. The link, while highlighted, shows a
// ground of its own.
LRESULT TForm1::StaticColours(HDC dc, HWND control) {
  SetTextColor(dc, RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  if (control == RightsNotice) return reinterpret_cast<LRESULT>(bottomBandBrush_);
  if (control == Label9 && linkHighlighted_) {
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, Colour(kLinkHighlight));
    return reinterpret_cast<LRESULT>(highlightBrush_);
  }
  // Controls below the top band get the button face.
  const RECT place = PlaceIn(control, window_);
  if (place.top >= Scaled(kTopBandHeight) || topBandBrush_ == nullptr) {
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  // The brush origin is set to minus the control's position, so the pattern lines up with the band
  // behind it. A label at (300, 40) gets the origin (-300, -40), and its top-left pixel takes the
  // band's pixel at (300, 40).
  SetBrushOrgEx(dc, -place.left, -place.top, nullptr);
  return reinterpret_cast<LRESULT>(topBandBrush_);
}

LRESULT CALLBACK TForm1::LinkProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR /*id*/, DWORD_PTR data) {
  auto* form = reinterpret_cast<TForm1*>(data);
  // The first move while not highlighted asks for a single WM_MOUSELEAVE and highlights the link.
  // Later moves do nothing until the leave has come.
  if (message == WM_MOUSEMOVE && !form->linkHighlighted_) {
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
    form->Label9MouseEnter();
  } else if (message == WM_MOUSELEAVE) {
    form->Label9MouseLeave();
  } else if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(window, &TForm1::LinkProcedure, 0);
  }
  // Every message goes on to the label's own procedure as well, including the click that becomes
  // STN_CLICKED.
  return DefSubclassProc(window, message, wParam, lParam);
}

void TForm1::Command(int id, int code) {
  // Only BN_CLICKED from the buttons and STN_CLICKED from the pictures and the link are acted on.
  switch (id) {
    case kOpenId:
      if (code == BN_CLICKED) startbuttonClick();
      break;
    case kCloseId:
      if (code == BN_CLICKED) CloseButtonClick();
      break;
    case kImage1Id:
      if (code == STN_CLICKED) Image1Click();
      break;
    case kImage2Id:
      if (code == STN_CLICKED) Image2Click();
      break;
    case kLabel9Id:
      if (code == STN_CLICKED) Label9Click();
      break;
    default:
      break;
  }
}

void TForm1::FormShow() {
  commands_.Shown();
}

void TForm1::startbuttonClick() {
  commands_.OpenClicked();
}

void TForm1::CloseButtonClick() {
  commands_.CloseClicked();
}

void TForm1::Timer1Timer() {
  commands_.Tick();
  // The timer is told the tick is handled, unless WM_DESTROY has already released it.
  if (Timer1 != nullptr) Timer1->Handled();
}

void TForm1::Image1Click() {
  platform::OpenWebAddress(kMakerUrl);
}

void TForm1::Image2Click() {
  platform::OpenWebAddress(kVendorUrl);
}

void TForm1::Label9Click() {
  platform::OpenWebAddress(kMakerUrl);
}

void TForm1::Label9MouseEnter() {
  linkHighlighted_ = true;
  // Repainting the link makes it ask for WM_CTLCOLORSTATIC, where StaticColours picks its ground
  // by linkHighlighted_.
  InvalidateRect(Label9, nullptr, TRUE);
}

void TForm1::Label9MouseLeave() {
  linkHighlighted_ = false;
  InvalidateRect(Label9, nullptr, TRUE);
}

void TForm1::ShowStatus(const char* text) {
  SetWindowTextA(Attemptingtoopenlabel, text);
}

void TForm1::EnableOpen(bool enabled) {
  EnableWindow(startbutton, enabled ? TRUE : FALSE);
}

void TForm1::EnableClose(bool enabled) {
  EnableWindow(CloseButton, enabled ? TRUE : FALSE);
}

void TForm1::EnableLists(bool enabled) {
  for (HWND list : {PortBox, BaudBox, ParityBox, BitsBox}) {
    EnableWindow(list, enabled ? TRUE : FALSE);
  }
}

LineSettings TForm1::ChosenSettings() {
  // The order is port, baud, parity, bits. A list with no selection passes -1.
  return SettingsFromSelections(Selection(PortBox), Selection(BaudBox), Selection(ParityBox),
                                Selection(BitsBox));
}

void TForm1::CloseWindow() {
  // After the command that asked for it has returned.
  PostMessageA(window_, WM_CLOSE, 0, 0);
}

}  // namespace app
