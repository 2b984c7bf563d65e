// Lanternway on Windows: bridges a debug probe's virtual serial channel to a
// PC serial port.
#include <windows.h>
//
#include <objbase.h>

#include "app/win32/main_window.h"
#include "platform/program_path.h"

int main(int argc, char* argv[]) {
  platform::SetProgramPath(platform::ResolveProgramPath(argc > 0 ? argv[0] : ""));
  // The shell, which opens the web addresses, wants a single-threaded
  // apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int status = 1;
  {
    app::TForm1 form;
    if (form.Create(GetModuleHandleA(nullptr), SW_SHOWNORMAL)) {
      MSG message{};
      while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        // Tab and the arrow keys move between the controls.
        if (IsDialogMessageA(form.Handle(), &message) != 0) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
      status = static_cast<int>(message.wParam);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return status;
}
