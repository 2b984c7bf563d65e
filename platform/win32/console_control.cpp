#include "platform/win32/console_control.h"

#include <atomic>

namespace platform {
namespace {

// Made once and kept for the process's life: a handler Windows started just
// before its object went may still reach them.
HANDLE requested = nullptr;
HANDLE closed = nullptr;
// The first request's control event, -1 before one; written on the handler's
// thread, read on the loop's.
std::atomic<int> firstRequest{-1};
// The process's status after an end asked from outside.
std::atomic<int> endedStatus{0};

BOOL WINAPI OnControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  int none = -1;
  firstRequest.compare_exchange_strong(none, static_cast<int>(event), std::memory_order_acq_rel);
  SetEvent(requested);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    return TRUE;  // the program ends when its loop is done
  }
  // Windows ends the process when this returns, with a status of its own: not
  // before the run is closed, and then with the program's.
  if (WaitForSingleObject(closed, static_cast<DWORD>(ConsoleControl::kCloseGrace.count())) ==
      WAIT_OBJECT_0) {
    ExitProcess(static_cast<UINT>(endedStatus.load(std::memory_order_acquire)));
  }
  return TRUE;
}

std::string ErrorText(const char* what) {
  return std::string(what) + ": error " + std::to_string(GetLastError());
}

}  // namespace

ConsoleControl::ConsoleControl(int ended) {
  endedStatus.store(ended, std::memory_order_release);
  if (requested == nullptr) requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closed == nullptr) closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (requested == nullptr || closed == nullptr) {
    failure_ = ErrorText("no event for the console's control handler");
    return;
  }
  ResetEvent(requested);
  ResetEvent(closed);
  firstRequest.store(-1, std::memory_order_release);
  installed_ = SetConsoleCtrlHandler(OnControlEvent, TRUE) != 0;
  if (!installed_) {
    failure_ = ErrorText("no console control handler");
  }
}

ConsoleControl::~ConsoleControl() {
  // First: the handlers Windows is running hold the lock that removing one
  // takes, and a handler holding on for the close would keep it.
  Closed();
  if (installed_) SetConsoleCtrlHandler(OnControlEvent, FALSE);
}

HANDLE ConsoleControl::Requested() const {
  return requested;
}

int ConsoleControl::Request() const {
  return firstRequest.load(std::memory_order_acquire);
}

void ConsoleControl::Closed() {
  if (closed != nullptr) SetEvent(closed);
}

}  // namespace platform
