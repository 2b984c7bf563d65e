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

constexpr char kWindowClass[] = "LanternwayMainWindow";
// The data pump's tick, posted by the tick timer.
constexpr UINT kTickMessage = WM_APP + 1;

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

constexpr COLORREF Colour(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFFu, (rgb >> 8) & 0xFFu, rgb & 0xFFu);
}

int CALLBACK FamilyFound(const LOGFONTA* /*font*/, const TEXTMETRICA* /*metrics*/, DWORD /*type*/,
                         LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// The first of the texts' font families that is installed. The font mapper
// would otherwise put a font of its own choosing in place of a missing one,
// however unlike in width.
const char* TextFamily() {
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
  return CreateFontA(-pixels, 0, 0, 0, FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     VARIABLE_PITCH | FF_SWISS, TextFamily());
}

SIZE TextSize(HWND window, HFONT font, const char* text) {
  HDC dc = GetDC(window);
  const HGDIOBJ previous = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32A(dc, text, static_cast<int>(std::char_traits<char>::length(text)), &size);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return size;
}

HWND Child(HWND parent, const char* kind, const char* text, DWORD style, Box box, int id,
           HFONT font) {
  HWND control = CreateWindowExA(
      0, kind, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, box.left, box.top, box.width,
      box.height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)), nullptr);
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

// A label sized to its text, at `at`.
HWND Label(HWND parent, const char* text, Place at, HFONT font, DWORD style = 0, int id = 0) {
  const SIZE size = TextSize(parent, font, text);
  return Child(parent, "STATIC", text, SS_LEFT | SS_NOPREFIX | style,
               Box{at.x, at.y, size.cx, size.cy}, id, font);
}

// A right-aligned label whose right edge sits at `rightTop.x`.
HWND RightAlignedLabel(HWND parent, const char* text, Place rightTop, HFONT font) {
  const SIZE size = TextSize(parent, font, text);
  return Child(parent, "STATIC", text, SS_RIGHT | SS_NOPREFIX,
               Box{rightTop.x - size.cx, rightTop.y, size.cx, size.cy}, 0, font);
}

// A pick-only list. Its box's height is that of the closed list; the opened
// list shows up to `shown` entries below it.
template <std::size_t N>
HWND PickList(HWND parent, const char* const (&entries)[N], int initial, Box box, int id,
              HFONT font, int shown = static_cast<int>(N)) {
  HWND list =
      Child(parent, "COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, box, id, font);
  for (const char* entry : entries) {
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
  }
  SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(initial), 0);
  // The closed list's height is its selection field's plus the frame's 6
  // pixels.
  SendMessageA(list, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), box.height - 6);
  // The opened list is as high as the entries it shows, up to `shown`.
  const int rows = std::min(static_cast<int>(N), shown);
  const int entryHeight = static_cast<int>(SendMessageA(list, CB_GETITEMHEIGHT, 0, 0));
  SetWindowPos(list, nullptr, 0, 0, box.width, box.height + rows * entryHeight + 2,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return list;
}

int Selection(HWND list) {
  return static_cast<int>(SendMessageA(list, CB_GETCURSEL, 0, 0));
}

RECT PlaceIn(HWND control, HWND parent) {
  RECT area{};
  GetWindowRect(control, &area);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&area), 2);
  return area;
}

}  // namespace

TForm1::~TForm1() {
  Timer1.reset();
  if (window_ != nullptr) {
    // A window that was not closed: what a run holds is let go here.
    commands_.CloseRequested();
    DestroyWindow(window_);
  }
  for (HGDIOBJ object :
       {static_cast<HGDIOBJ>(logo_), static_cast<HGDIOBJ>(badge_), static_cast<HGDIOBJ>(topBand_),
        static_cast<HGDIOBJ>(topBandBrush_), static_cast<HGDIOBJ>(bottomBandBrush_),
        static_cast<HGDIOBJ>(highlightBrush_), static_cast<HGDIOBJ>(windowFont_),
        static_cast<HGDIOBJ>(labelFont_), static_cast<HGDIOBJ>(smallFont_),
        static_cast<HGDIOBJ>(linkFont_), static_cast<HGDIOBJ>(helpFont_)}) {
    if (object != nullptr) DeleteObject(object);
  }
  if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

bool TForm1::Create(HINSTANCE instance, int show) {
  instance_ = instance;
  bigIcon_ = LanternIcon(GetSystemMetrics(SM_CXICON));
  smallIcon_ = LanternIcon(GetSystemMetrics(SM_CXSMICON));

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TForm1::WindowProcedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = bigIcon_;
  windowClass.hIconSm = smallIcon_;
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The window's outer size for the client area it starts with, centred in
  // the screen's work area.
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  RECT outer{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  RECT work{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  const int left = work.left + std::max<LONG>((work.right - work.left - width) / 2, 0);
  const int top = work.top + std::max<LONG>((work.bottom - work.top - height) / 2, 0);

  window_ = CreateWindowExA(0, kWindowClass, kWindowCaption, kStyle, left, top, width, height,
                            nullptr, nullptr, instance, this);
  if (window_ == nullptr) return false;
  platform::SetDialogOwner(window_);
  Timer1 = std::make_unique<platform::TickTimer>(window_, kTickMessage);
  Timer1->Start();
  ShowWindow(window_, show);
  UpdateWindow(window_);
  return true;
}

LRESULT CALLBACK TForm1::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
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
      MakeControls();
      return 0;
    case WM_SHOWWINDOW:
      if (wParam != 0 && !shown_) {
        shown_ = true;
        FormShow();
      }
      break;
    case WM_SIZE:
      LayBands(LOWORD(lParam), HIWORD(lParam));
      return 0;
    case WM_GETMINMAXINFO: {
      // No smaller than at start: the badge at the right edge would slide
      // over the buttons.
      RECT outer{0, 0, kClientWidth, kClientHeight};
      AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongPtrA(window_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(GetWindowLongPtrA(window_, GWL_EXSTYLE)));
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize.x = outer.right - outer.left;
      limits->ptMinTrackSize.y = outer.bottom - outer.top;
      return 0;
    }
    case WM_PAINT:
      Paint();
      return 0;
    case WM_CTLCOLORSTATIC:
      if (IsLabel(reinterpret_cast<HWND>(lParam))) {
        return StaticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      }
      break;
    case WM_ENDSESSION:
      // The session ends without closing the window: the run ends here.
      if (wParam != 0) commands_.CloseRequested();
      return 0;
    case WM_SETCURSOR: {
      const auto over = reinterpret_cast<HWND>(wParam);
      if (over == Image1 || over == Image2 || over == Label9) {
        SetCursor(LoadCursorA(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_COMMAND:
      Command(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case kTickMessage:
      Timer1Timer();
      return 0;
    case WM_CLOSE:
      if (commands_.CloseRequested()) DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      Timer1.reset();
      platform::SetDialogOwner(nullptr);
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcA(window_, message, wParam, lParam);
}

void TForm1::MakeControls() {
  windowFont_ = TextFont(13);
  labelFont_ = TextFont(15);
  smallFont_ = TextFont(11);
  linkFont_ = TextFont(11, true);
  // A size smaller than the window's, so that all eight lines show in the
  // band at the window's initial size.
  helpFont_ = TextFont(12);
  logo_ = MakerLogo();
  badge_ = PartnerBadge();
  bottomBandBrush_ = CreateSolidBrush(Colour(kBottomBandColor));
  highlightBrush_ = CreateSolidBrush(Colour(kLinkHighlight));

  Image1 = Child(window_, "STATIC", "", SS_NOTIFY, Box{0, 0, kLogoWidth, kPictureHeight}, kImage1Id,
                 windowFont_);
  Image2 = Child(window_, "STATIC", "", SS_NOTIFY,
                 Box{kClientWidth - kBadgeWidth, 0, kBadgeWidth, kPictureHeight}, kImage2Id,
                 windowFont_);

  Label10 = Label(window_, kHeading, kHeadingAt, labelFont_);
  Label9 = Label(window_, kHomepageLink, kHomepageLinkAt, linkFont_, SS_NOTIFY, kLabel9Id);
  SetWindowSubclass(Label9, &TForm1::LinkProcedure, 0, reinterpret_cast<DWORD_PTR>(this));
  Label4 = RightAlignedLabel(window_, kPortLabel, kPortLabelRightTop, labelFont_);
  PortBox = PickList(window_, kPortEntries, kInitialPort, kPortList, kPortBoxId, smallFont_, 9);
  Label5 = RightAlignedLabel(window_, kBaudLabel, kBaudLabelRightTop, labelFont_);
  BaudBox = PickList(window_, kBaudEntries, kInitialBaud, kBaudList, kBaudBoxId, smallFont_);
  Label3 = RightAlignedLabel(window_, kBitsLabel, kBitsLabelRightTop, labelFont_);
  BitsBox = PickList(window_, kBitsEntries, kInitialBits, kBitsList, kBitsBoxId, smallFont_);
  Label1 = RightAlignedLabel(window_, kParityLabel, kParityLabelRightTop, labelFont_);
  ParityBox =
      PickList(window_, kParityEntries, kInitialParity, kParityList, kParityBoxId, smallFont_);
  startbutton = Child(window_, "BUTTON", kOpenCaption, BS_PUSHBUTTON | WS_TABSTOP, kOpenButton,
                      kOpenId, windowFont_);
  CloseButton = Child(window_, "BUTTON", kCloseCaption, BS_PUSHBUTTON | WS_TABSTOP, kCloseButton,
                      kCloseId, windowFont_);
  EnableWindow(CloseButton, FALSE);
  Attemptingtoopenlabel = Child(window_, "STATIC", "", SS_LEFT | SS_NOPREFIX | SS_LEFTNOWORDWRAP,
                                kStatusLine, kStatusId, smallFont_);

  // The help text, in the middle band.
  ListBox1 =
      Child(window_, "LISTBOX", "", WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
            Box{0, 0, 0, 0}, kHelpId, helpFont_);
  SetWindowLongPtrA(ListBox1, GWL_EXSTYLE, WS_EX_CLIENTEDGE);
  int widest = 0;
  for (const char* line : kHelpLines) {
    SendMessageA(ListBox1, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
    widest = std::max<int>(widest, TextSize(window_, helpFont_, line).cx);
  }
  SendMessageA(ListBox1, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);

  // The bottom band: the rights notice and the web address.
  const std::string notice = std::string(kRightsNotice) + kMakerUrl;
  RightsNotice = Label(window_, notice.c_str(), Place{0, 0}, smallFont_);

  // The labels that overlap the pictures lie above them.
  for (HWND picture : {Image1, Image2}) {
    SetWindowPos(picture, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void TForm1::LayBands(int width, int height) {
  // The top band as one picture at this width; the labels on it take their
  // ground from it.
  HDC screen = GetDC(window_);
  HDC band = CreateCompatibleDC(screen);
  HBITMAP picture = CreateCompatibleBitmap(screen, std::max(width, 1), kTopBandHeight);
  const HGDIOBJ previous = SelectObject(band, picture);
  RECT whole{0, 0, width, kTopBandHeight};
  FillRect(band, &whole, GetSysColorBrush(COLOR_BTNFACE));
  PaintBanner(band, RECT{kLogoWidth, 0, std::max(width - kBadgeWidth, kLogoWidth), 110});
  HDC source = CreateCompatibleDC(screen);
  for (const auto& [bitmap, left, pictureWidth] :
       {std::tuple{logo_, 0, kLogoWidth}, std::tuple{badge_, width - kBadgeWidth, kBadgeWidth}}) {
    if (bitmap == nullptr) continue;
    const HGDIOBJ was = SelectObject(source, bitmap);
    BitBlt(band, left, 0, pictureWidth, kPictureHeight, source, 0, 0, SRCCOPY);
    SelectObject(source, was);
  }
  DeleteDC(source);
  SelectObject(band, previous);
  DeleteDC(band);
  ReleaseDC(window_, screen);
  if (topBand_ != nullptr) DeleteObject(topBand_);
  if (topBandBrush_ != nullptr) DeleteObject(topBandBrush_);
  topBand_ = picture;
  topBandBrush_ = CreatePatternBrush(topBand_);

  SetWindowPos(Image2, nullptr, width - kBadgeWidth, 0, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The middle band's bevel is 2 pixels wide; the help list fills the rest.
  const int middleHeight = std::max(height - kTopBandHeight - kBottomBandHeight, 0);
  SetWindowPos(ListBox1, nullptr, 2, kTopBandHeight + 2, std::max(width - 4, 0),
               std::max(middleHeight - 4, 0), SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(RightsNotice, nullptr, kRightsNoticeAt.x,
               height - kBottomBandHeight + kRightsNoticeAt.y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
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
    BitBlt(dc, 0, 0, client.right, kTopBandHeight, source, 0, 0, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  RECT middle{0, kTopBandHeight, client.right,
              std::max<LONG>(client.bottom - kBottomBandHeight, kTopBandHeight)};
  DrawEdge(dc, &middle, EDGE_RAISED, BF_RECT);
  RECT bottom{0, client.bottom - kBottomBandHeight, client.right, client.bottom};
  FillRect(dc, &bottom, bottomBandBrush_);
  DrawEdge(dc, &bottom, BDR_SUNKENOUTER, BF_RECT);
  EndPaint(window_, &paint);
}

bool TForm1::IsLabel(HWND control) const {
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
  const RECT place = PlaceIn(control, window_);
  if (place.top >= kTopBandHeight || topBandBrush_ == nullptr) {
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  SetBrushOrgEx(dc, -place.left, -place.top, nullptr);
  return reinterpret_cast<LRESULT>(topBandBrush_);
}

LRESULT CALLBACK TForm1::LinkProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR /*id*/, DWORD_PTR data) {
  auto* form = reinterpret_cast<TForm1*>(data);
  if (message == WM_MOUSEMOVE && !form->linkHighlighted_) {
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
    form->Label9MouseEnter();
  } else if (message == WM_MOUSELEAVE) {
    form->Label9MouseLeave();
  } else if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(window, &TForm1::LinkProcedure, 0);
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

void TForm1::Command(int id, int code) {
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
  return SettingsFromSelections(Selection(PortBox), Selection(BaudBox), Selection(ParityBox),
                                Selection(BitsBox));
}

void TForm1::CloseWindow() {
  // After the command that asked for it has returned.
  PostMessageA(window_, WM_CLOSE, 0, 0);
}

}  // namespace app
