// Reports the main window's controls from outside, as another program on the
// same desktop sees them: one line per control, "class|enabled|text", in the
// order of creation (a list's text is its selected entry; a list box's entries follow it). With
// "close" it asks the window to close instead.
//
// Usage: report_window TITLE [close]
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_window TITLE [close]\n");
    return 2;
  }
  HWND window = FindWindowA(nullptr, argv[1]);
  if (window == nullptr) {
    std::fprintf(stderr, "no window titled \"%s\"\n", argv[1]);
    return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "close") == 0) {
    return PostMessageA(window, WM_CLOSE, 0, 0) != 0 ? 0 : 1;
  }
  EnumChildWindows(window, &Report, 0);
  return 0;
}
