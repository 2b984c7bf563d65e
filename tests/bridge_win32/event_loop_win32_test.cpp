// The headless bridge's event loop on Windows: its ticks, and the console's
// Ctrl-C and Ctrl-Break delivered as the console delivers them, a thread
// started at the system's control routine (which calls the program's
// handlers). The console closed, log off and shut down end the process, so
// they are tested from outside (bridge_on_wine.py).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "app/console/event_loop.h"

namespace {

using app::console::EventLoop;
using namespace std::chrono_literals;

// Runs the system's control routine on a thread of its own, as the console
// does, and waits for it: it returns once the program's handler has.
void DeliverControlEvent(DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  ASSERT_NE(routine, nullptr);
  const HANDLE thread = CreateThread(
      nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60'000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

TEST(EventLoopWin32, TicksUntilTheTickStopsIt) {
  EventLoop loop;
  std::string reason;
  ASSERT_TRUE(loop.Ready(reason)) << reason;
  int ticks = 0;
  EXPECT_EQ(loop.Run(1ms, [&] { return ++ticks < 20; }), EventLoop::End::kTickStopped);
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(loop.EndingSignal(), 0);
}

TEST(EventLoopWin32, ConsoleRequestsEndTheLoopAndLaterOnesAreIgnored) {
  const struct {
    const char* name;
    DWORD event;
    int signal;
  } cases[] = {{"Ctrl-C", CTRL_C_EVENT, SIGINT}, {"Ctrl-Break", CTRL_BREAK_EVENT, SIGBREAK}};
  for (const auto& request : cases) {
    SCOPED_TRACE(request.name);
    EventLoop loop;
    std::string reason;
    ASSERT_TRUE(loop.Ready(reason)) << reason;
    int ticks = 0;
    const EventLoop::End end = loop.Run(1ms, [&] {
      // During a tick, as a request comes in the middle of the run; a second
      // one, of the other kind, while the first is being handled, changes
      // nothing and ends nothing.
      if (++ticks == 3) {
        DeliverControlEvent(request.event);
        DeliverControlEvent(request.event == CTRL_C_EVENT ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
      }
      return true;
    });
    EXPECT_EQ(end, EventLoop::End::kSignal);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.EndingSignal(), request.signal);
    // While the loop lives, the close it ends in is never cut short.
    DeliverControlEvent(CTRL_C_EVENT);
  }
}

TEST(EventLoopWin32, ARequestBeforeTheRunEndsItBeforeItsFirstTick) {
  EventLoop loop;
  DeliverControlEvent(CTRL_BREAK_EVENT);
  int ticks = 0;
  EXPECT_EQ(loop.Run(1ms, [&] { return ++ticks > 0; }), EventLoop::End::kSignal);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(loop.EndingSignal(), SIGBREAK);
}

TEST(EventLoopWin32, ANewLoopStartsWithoutTheLastOnesRequest) {
  {
    EventLoop first;
    DeliverControlEvent(CTRL_C_EVENT);
    EXPECT_EQ(first.Run(1ms, [] { return true; }), EventLoop::End::kSignal);
  }
  EventLoop second;
  int ticks = 0;
  EXPECT_EQ(second.Run(1ms, [&] { return ++ticks < 5; }), EventLoop::End::kTickStopped);
  EXPECT_EQ(second.EndingSignal(), 0);
}

}  // namespace
