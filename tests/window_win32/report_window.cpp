// Reports the main window's controls from outside, as another program on the
// same desktop sees them: one line per control, "class|enabled|text", in the
// order of creation (a list's text is its selected entry; a list box's entries follow it). With
// "close" it asks the window to close instead. With "places" it gives each control's place in the
// client area instead of its state: "class|left|top|right|bottom|text". With "minimum" it prints
// "WIDTH HEIGHT MINWIDTH MINHEIGHT": the window's outer size and the least size it lets itself be
// dragged to. With "--manifest" it prints the manifest embedded in a program.
//
// Usage: report_window TITLE [close|places|minimum]
//        report_window --manifest PROGRAM
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

BOOL CALLBACK ReportPlace(HWND control, LPARAM /*unused*/) {
  char kind[64] = {};
  char text[512] = {};
  GetClassNameA(control, kind, sizeof kind);
  GetWindowTextA(control, text, sizeof text);
  RECT place{};
  GetWindowRect(control, &place);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  std::printf("%s|%ld|%ld|%ld|%ld|%s\n", kind, place.left, place.top, place.right, place.bottom,
              text);
  return TRUE;
}

BOOL CALLBACK Report(HWND control, LPARAM /*unused*/) {
  char kind[64] = {};
  char text[512] = {};
  GetClassNameA(control, kind, sizeof kind);
  GetWindowTextA(control, text, sizeof text);
  // A list's text is that of its selected entry.
  if (std::strcmp(kind, "ComboBox") == 0) {
    const LRESULT selected = SendMessageA(control, CB_GETCURSEL, 0, 0);
    wchar_t entry[512] = {};
    if (selected >= 0 &&
        SendMessageW(control, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0) < 512) {
      SendMessageW(control, CB_GETLBTEXT, static_cast<WPARAM>(selected),
                   reinterpret_cast<LPARAM>(entry));
      WideCharToMultiByte(CP_ACP, 0, entry, -1, text, sizeof text, nullptr, nullptr);
    }
  }
  std::printf("%s|%d|%s\n", kind, IsWindowEnabled(control) ? 1 : 0, text);
  // A list box's entries follow it, one line each.
  if (std::strcmp(kind, "ListBox") == 0) {
    const LRESULT count = SendMessageA(control, LB_GETCOUNT, 0, 0);
    for (LRESULT row = 0; row < count; ++row) {
      wchar_t entry[512] = {};
      char line[512] = {};
      if (SendMessageW(control, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0) < 512) {
        SendMessageW(control, LB_GETTEXT, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(entry));
        WideCharToMultiByte(CP_ACP, 0, entry, -1, line, sizeof line, nullptr, nullptr);
      }
      std::printf("ListBox entry|1|%s\n", line);
    }
  }
  return TRUE;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Places in the window's own pixels, whatever the DPI.
  SetProcessDPIAware();
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_window TITLE [close|places]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--manifest") == 0 && argc > 2) {
    HMODULE program = LoadLibraryExA(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = program != nullptr
                      ? FindResourceA(program, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))
                      : nullptr;
    HGLOBAL loaded = found != nullptr ? LoadResource(program, found) : nullptr;
    if (loaded == nullptr) {
      std::fprintf(stderr, "no manifest in %s\n", argv[2]);
      return 1;
    }
    std::fwrite(LockResource(loaded), 1, SizeofResource(program, found), stdout);
    return 0;
  }
  HWND window = FindWindowA(nullptr, argv[1]);
  if (window == nullptr) {
    std::fprintf(stderr, "no window titled \"%s\"\n", argv[1]);
    return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "close") == 0) {
    return PostMessageA(window, WM_CLOSE, 0, 0) != 0 ? 0 : 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "minimum") == 0) {
    RECT outer{};
    GetWindowRect(window, &outer);
    MINMAXINFO limits{};
    SendMessageA(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    std::printf("%ld %ld %ld %ld\n", outer.right - outer.left, outer.bottom - outer.top,
                limits.ptMinTrackSize.x, limits.ptMinTrackSize.y);
    return 0;
  }
  const bool places = argc > 2 && std::strcmp(argv[2], "places") == 0;
  EnumChildWindows(window, places ? &ReportPlace : &Report, 0);
  return 0;
}
