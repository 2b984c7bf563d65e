// The window's services on Windows: the data pump's clock and processing
// pending messages once, on a message-only window.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/pending_messages.h"
#include "platform/win32/tick_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kTick = WM_APP + 1;
constexpr UINT kNote = WM_APP + 2;

// A message-only window that counts the ticks it is sent and notes the other
// messages of ours, in order.
struct Receiver {
  HWND window = nullptr;
  platform::TickTimer* timer = nullptr;
  bool handleTicks = true;
  int ticks = 0;
  std::vector<WPARAM> notes;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr && message == kTick) {
      ++self->ticks;
      if (self->handleTicks) self->timer->Handled();
      return 0;
    }
    if (self != nullptr && message == kNote) {
      self->notes.push_back(wParam);
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  Receiver() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "LanternwayTestReceiver";
    RegisterClassA(&windowClass);
    window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             windowClass.hInstance, nullptr);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Receiver() { DestroyWindow(window); }

  // Runs the thread's message loop for `duration`.
  void Run(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      MSG message{};
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
        DispatchMessageA(&message);
      }
    }
  }
};

TEST(TickTimer, KeepsTickingWhileEachTickIsHandled) {
  Receiver receiver;
  ASSERT_NE(receiver.window, nullptr);
  platform::TickTimer timer(receiver.window, kTick);
  receiver.timer = &timer;
  ASSERT_TRUE(timer.Start());
  // How fast it ticks is the benchmark's business (bench/windows); here only
  // that handled ticks keep coming. Even a 15.6 ms clock gives 50 in well
  // under the time allowed.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (receiver.ticks < 50 && Clock::now() < end) receiver.Run(std::chrono::milliseconds(20));
  EXPECT_GE(receiver.ticks, 50);
}

// A tick that is not handled is the last; the next is posted one interval
// after the window handled it, however long the handling took, so the input
// and paint that came meanwhile get their turn before it.
TEST(TickTimer, PostsTheNextTickOneIntervalAfterTheLastWasHandled) {
  constexpr std::chrono::milliseconds kInterval(200);
  Receiver receiver;
  platform::TickTimer timer(receiver.window, kTick, kInterval);
  receiver.timer = &timer;
  receiver.handleTicks = false;
  ASSERT_TRUE(timer.Start());
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (receiver.ticks < 1 && Clock::now() < end) receiver.Run(std::chrono::milliseconds(20));
  ASSERT_EQ(receiver.ticks, 1);
  // A handling that takes several intervals.
  receiver.Run(3 * kInterval);
  EXPECT_EQ(receiver.ticks, 1);

  const auto handled = Clock::now();
  timer.Handled();
  while (receiver.ticks < 2 && Clock::now() < end) receiver.Run(std::chrono::milliseconds(5));
  ASSERT_EQ(receiver.ticks, 2);
  // Only a lower bound, which no load can break; a timer may fire up to a
  // clock period early, hence the margin.
  EXPECT_GE(Clock::now() - handled, kInterval - std::chrono::milliseconds(20));
}

TEST(PendingMessages, DispatchesWhatIsQueuedAndKeepsAQuitForTheLoop) {
  Receiver receiver;
  PostMessageA(receiver.window, kNote, 1, 0);
  PostMessageA(receiver.window, kNote, 2, 0);
  PostQuitMessage(7);
  PostMessageA(receiver.window, kNote, 3, 0);

  // The quit comes once nothing else is queued, and ends the pass.
  platform::ProcessPendingMessages();
  EXPECT_EQ(receiver.notes, (std::vector<WPARAM>{1, 2, 3}));

  // The quit is still there for the message loop.
  MSG message{};
  ASSERT_NE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE), 0);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 7u);
}

}  // namespace
