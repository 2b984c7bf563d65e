// How long the program's window takes to answer, timed from another client of
// the same X display: it sends the window a _NET_WM_PING, which Qt answers
// from the window's thread between two events, as it answers input, and waits
// for the answer on the root window; 1 ms after each answer it asks again.
// The longest wait is the longest the window could not have answered input.
// It reports; nothing asserts on a figure.
//
// bench_window_answers WINDOW MILLISECONDS
//   WINDOW: the window's X id (as `xdotool search` prints it)
// Prints one line: "answers N; wait ms p50 A, p99 B, max C".

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

// Waits for the answer to ping `serial` until `deadline`; false when none came.
bool AwaitAnswer(Display* display, Atom ping, long serial, Clock::time_point deadline) {
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == ping &&
          event.xclient.data.l[1] == serial) {
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_window_answers WINDOW MILLISECONDS\n");
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const std::chrono::milliseconds duration(std::atoi(argv[2]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_window_answers: no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // Qt answers on the root window, to the clients that listen for its
  // structure's changes (and the window manager, of which there may be none).
  XSelectInput(display, root, StructureNotifyMask);

  std::vector<double> waits;
  long serial = 0;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = ++serial;
    event.xclient.data.l[2] = static_cast<long>(window);
    const auto sent = Clock::now();
    // No event mask: the event goes to the client that made the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    if (!AwaitAnswer(display, ping, serial, sent + std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench_window_answers: no answer within 30 s\n");
      return 1;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(display);
  std::printf("answers %zu; wait ms p50 %.3f, p99 %.3f, max %.3f\n", waits.size(),
              Percentile(waits, 0.5), Percentile(waits, 0.99), Percentile(waits, 1.0));
  return 0;
}
