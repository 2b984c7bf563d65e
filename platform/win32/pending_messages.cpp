// Processing pending messages once: what the window's thread has queued is
// dispatched, and the call returns when the queue is empty. A WM_QUIT met on
// the way is posted again, so that the message loop still ends on it.
#include <windows.h>

#include "platform/pending_messages.h"

namespace platform {
namespace {

class Win32Pump final : public MessagePump {
 public:
  void ProcessPendingMessages() override {
    MSG message{};
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
};

constinit Win32Pump gPump;
constinit Seam<MessagePump> gPumpSeam{gPump};

}  // namespace

Seam<MessagePump>& MessagePumpSeam() {
  return gPumpSeam;
}

}  // namespace platform
