#!/usr/bin/env python3
"""The longest the window's thread is held during a paste faster than the
line, measured from outside on the demo (the Qt window on Linux; with
--windows also the Win32 window, lanternway.exe under wine): a terminal on the
other end of COM8's pty pair writes as fast as the pty takes it and reads the
target's echo back, while another client of the same display asks the window
for an answer, again 1 ms after each answer came (bench_window_answers: a
_NET_WM_PING, which Qt answers from the window's thread as it answers input;
window_answers.exe: WM_NULL sent to the window). The longest wait for an
answer is the longest the window could not have answered input.

Each window runs at 115200 and 1200 baud, with the simulated UART paced at
the line's rate and with pacing off (kitsim-demo.conf's "pacing 0": the
terminal-to-target ceiling). The echo must come back as it was written, byte
for byte and in order; the script says so. Then, on each window, "Close Port"
is clicked 2 s into a 400 KB paste at 115200 baud, and timed until the
program let go of the port. It reports; nothing asserts on a figure (it exits
1 when the echo came back wrong).

Usage: longest_hold.py <build folder> [--windows <Windows build folder>]
                       [--seconds N] [--runs N] [--only qt|win32] [--close-only]
  --seconds  how long the window is asked during each paste (10)
  --runs     runs of each case; the largest wait over them is reported (1)
  --only     one of the windows: qt (Linux) or win32 (with --windows)
  --close-only  only Close Port during a paste
Needs a display (run it under xvfb-run -a), xdotool and socat; with --windows,
wine.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "usb"))
import bench_black_box as bb  # noqa: E402

# The baud list in the client area of both windows; Home picks its first entry, 1200.
BAUD_LIST = (225, 68)
CLOSE_BUTTON = (627, 58)  # in the client area of both windows
CLOSE_PASTE = 400 * 1024
# socat writes each block it read whole, blocking, and relays nothing the other
# way meanwhile: at 1200 baud a block of its usual 8 KB would hold the echo
# back for over a minute while the program takes the paste at the line's pace.
RELAY_OPTIONS = ("-b", "128")
ANSWER = re.compile(r"answers (\d+); wait ms p50 ([\d.]+), p99 ([\d.]+), max ([\d.]+)")


class Paste:
    """A terminal writing bytes above 0x7F (the target's own lines are ASCII)
    as fast as the pty takes them, and reading the echo back; what comes back
    must be what was written, in order."""

    def __init__(self, terminal, size=None):
        self.terminal = terminal
        self.size = size  # None: for as long as it runs
        self.pattern = bytes(range(0x80, 0x100)) * 256
        self.sent = 0
        self.back = 0
        self.wrong = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def expected(self, start, count):
        offset = start % 128
        while len(self.pattern) - offset < count:
            self.pattern += self.pattern
        return self.pattern[offset:offset + count]

    def run(self):
        while not self.stop.is_set():
            left = 4096 if self.size is None else min(4096, self.size - self.sent)
            writers = [self.terminal] if left > 0 else []
            readable, writable, _ = select.select([self.terminal], writers, [], 0.05)
            got = b""
            try:
                if writable:
                    try:
                        self.sent += os.write(self.terminal, self.expected(self.sent, left))
                    except BlockingIOError:
                        pass  # a pty may call itself writable with less room than asked for
                if readable:
                    got = os.read(self.terminal, 65536)
            except OSError:
                return  # the port closed, and its relay with it
            if got:
                echo = bytes(byte for byte in got if byte >= 0x80)
                if self.wrong is None and echo != self.expected(self.back, len(echo)):
                    self.wrong = self.back
                self.back += len(echo)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *unused):
        self.stop.set()
        self.thread.join()


class LinuxDemo(bb.DemoRig):
    name = "Qt window (Linux demo)"

    def __init__(self, build, work, baud_1200, paced):
        super().__init__(build, work)
        self.baud_1200 = baud_1200
        self.paced = paced

    def start(self):
        folder = os.path.join(self.work, "demo")
        shutil.copytree(os.path.join(self.build, "demo"), folder)
        configure(folder, self.paced)
        self.pty_pair(f"{folder}/COM8", RELAY_OPTIONS)
        self.port = os.path.realpath(f"{folder}/COM8")
        self.program = self.spawn([os.path.join(folder, "lanternway")])
        choose_baud(self)
        self.open_run()

    def holders(self):
        return [self.program.pid]

    def answers(self, seconds):
        window = find_window()
        tool = os.path.join(self.build, "bench", "bench_window_answers")
        return subprocess.run([tool, window, str(int(seconds * 1000))], capture_output=True,
                              text=True, check=True).stdout


class WindowsDemo(bb.WindowsDemoRig):
    name = "Win32 window (Windows demo under wine)"

    def __init__(self, build, work, baud_1200, paced):
        super().__init__(build, work)
        self.baud_1200 = baud_1200
        self.paced = paced

    def start(self):
        folder = os.path.join(self.work, "demo")
        shutil.copytree(os.path.join(self.windows_build, "demo"), folder)
        configure(folder, self.paced)
        self.prefix, self.env = bb.start_wine(os.path.join(self.windows_build, "wine-bench"),
                                              WINEDEBUG="-all",
                                              WINEDLLOVERRIDES="mscoree,mshtml=")
        self.pty_pair(f"{self.work}/port", RELAY_OPTIONS)
        self.port = os.path.realpath(f"{self.work}/port")
        bb.link_wine_com_port(self.prefix, 8, f"{self.work}/port")
        self.spawn(["wine", os.path.join(folder, "lanternway.exe")], env=self.env, cwd=self.work)
        choose_baud(self)
        self.open_run()

    def holders(self):
        # Wine's server keeps a descriptor of each open device as well.
        return [bb.process_in_prefix(name, self.prefix) for name in ("lanternway.exe",
                                                                     "wineserver64")]

    def answers(self, seconds):
        tool = os.path.join(self.windows_build, "bench", "windows", "window_answers.exe")
        return subprocess.run(["wine", tool, bb.TITLE, str(int(seconds * 1000))], env=self.env,
                              capture_output=True, text=True, check=True).stdout


def configure(folder, paced):
    with open(os.path.join(folder, "kitsim-demo.conf"), "w") as conf:
        conf.write("maker\n" if paced else "maker\npacing 0\n")


def find_window():
    return bb.wait_for("the window", lambda: subprocess.run(
        ["xdotool", "search", "--name", "^" + re.escape(bb.TITLE) + "$"],
        capture_output=True, text=True).stdout.split())[0]


def choose_baud(rig):
    if not rig.baud_1200:
        return
    window = find_window()
    time.sleep(1.0)
    where = BAUD_LIST
    subprocess.run(["xdotool", "mousemove", "--window", window, str(where[0]), str(where[1]),
                    "click", "1"], check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "--delay", "100", "Home", "Return"], check=True)
    time.sleep(0.5)


def one_case(rig_class, build, baud_1200, paced, seconds):
    work = tempfile.mkdtemp(prefix="lanternway-hold-")
    rig = rig_class(build, work, baud_1200, paced)
    try:
        try:
            rig.start()
        except (OSError, RuntimeError) as error:
            # A run that did not open (the demo busy on a loaded machine) is
            # tried once more from the start.
            print(f"{rig.name}: the run did not open ({error}); trying again", file=sys.stderr)
            rig.stop()
            shutil.rmtree(work, ignore_errors=True)
            work = tempfile.mkdtemp(prefix="lanternway-hold-")
            rig = rig_class(build, work, baud_1200, paced)
            rig.start()
        with Paste(rig.terminal) as paste:
            time.sleep(1.0)  # the port's and the probe's buffers fill first
            start_back = paste.back
            report = rig.answers(seconds)
            rate = (paste.back - start_back) / seconds
        found = ANSWER.search(report)
        if found is None:
            raise RuntimeError(f"{rig.name}: no answers reported: {report!r}")
        return {"answers": int(found[1]), "p50": float(found[2]), "p99": float(found[3]),
                "max": float(found[4]), "rate": rate, "sent": paste.sent, "back": paste.back,
                "wrong": paste.wrong}
    finally:
        rig.stop()
        shutil.rmtree(work, ignore_errors=True)


def holds(pids, device):
    """True while one of the processes has the device open."""
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == device:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
    return False


def close_during_paste(rig_class, build):
    """Seconds from a click on "Close Port", 2 s into a 400 KB paste at 115200
    baud, until the program let go of the port's device (looked at every
    10 ms)."""
    work = tempfile.mkdtemp(prefix="lanternway-hold-")
    rig = rig_class(build, work, False, True)
    try:
        rig.start()
        pids = rig.holders()
        with Paste(rig.terminal, CLOSE_PASTE) as paste:
            time.sleep(2.0)
            if not holds(pids, rig.port):
                raise RuntimeError(f"{rig.name}: the port is not held during the paste")
            window = find_window()
            clicked = time.monotonic()
            subprocess.run(["xdotool", "mousemove", "--window", window, str(CLOSE_BUTTON[0]),
                            str(CLOSE_BUTTON[1]), "click", "1"], check=True)
            deadline = clicked + 120
            while holds(pids, rig.port):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{rig.name}: the port still held 120 s after the click")
                time.sleep(0.01)
            return time.monotonic() - clicked, paste.sent
    finally:
        rig.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    arguments = sys.argv[1:]
    options = {"--windows": None, "--seconds": "10", "--runs": "1", "--only": None}
    for name in options:
        if name in arguments:
            at = arguments.index(name)
            if at + 1 >= len(arguments):
                sys.exit(__doc__)
            options[name] = arguments[at + 1]
            del arguments[at:at + 2]
    close_only = "--close-only" in arguments
    arguments = [argument for argument in arguments if argument != "--close-only"]
    if len(arguments) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(arguments[0])
    seconds = float(options["--seconds"])
    runs = int(options["--runs"])
    rigs = [LinuxDemo]
    if options["--windows"]:
        WindowsDemo.windows_build = os.path.abspath(options["--windows"])
        rigs.append(WindowsDemo)
    if options["--only"] in ("qt", "win32"):
        rigs = [rig for rig in rigs if (rig is LinuxDemo) == (options["--only"] == "qt")]
    load = os.getloadavg()
    print(f"A paste faster than the line, the window asked for an answer 1 ms after each "
          f"answer for {seconds:.0f} s, {runs} run(s) each; load average "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores at the start.")
    if not close_only:
        print()
        print("| window | baud | UART | longest wait for an answer, ms | p99, ms | p50, ms "
              "| answers | echo, bytes/s | echo as written |")
        print("|---|---|---|---|---|---|---|---|---|")
    lost = False
    for rig_class in rigs if not close_only else []:
        for baud_1200 in (False, True):
            for paced in (True, False):
                results = [one_case(rig_class, build, baud_1200, paced, seconds)
                           for _ in range(runs)]
                worst = max(results, key=lambda result: result["max"])
                intact = all(result["wrong"] is None for result in results)
                lost = lost or not intact
                echo = (f"yes, {sum(r['back'] for r in results)} bytes" if intact else
                        f"NO: wrong from byte {next(r['wrong'] for r in results if r['wrong'] is not None)}")
                print(f"| {rig_class.name} | {1200 if baud_1200 else 115200} "
                      f"| {'paced' if paced else 'pacing off'} | {worst['max']:.1f} "
                      f"| {worst['p99']:.1f} | {worst['p50']:.2f} | {worst['answers']} "
                      f"| {worst['rate']:.0f} | {echo} |", flush=True)
    print()
    for rig_class in rigs:
        took, sent = close_during_paste(rig_class, build)
        print(f"{rig_class.name}: Close Port 2 s into a {CLOSE_PASTE // 1024} KB paste at 115200 "
              f"baud let go of the port after {took:.2f} s ({sent} bytes written by then).",
              flush=True)
    print(f"Load average at the end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}.")
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
