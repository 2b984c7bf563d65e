#!/usr/bin/env python3
"""How long "Close Port" takes while the probe is slow to take a paste: the
real program on the emulated USB probe, a terminal pasting 6,000 bytes, and a
click on Close Port one second later. The close is done when the emulated probe
reports its serial interface released. Three probes: one at 115200 baud that
keeps up (the baseline: the close's own pauses), one at 1200 baud (120 bytes a
second, its 1 KiB buffer full at once), one that NAKs every OUT packet.

Usage: close_under_load.py <build folder> [--program <folder>] [--runs N]
  --program  take lanternway, WDAPI900.DLL and fwrefreshunit.dll from this
             folder instead of <build folder>/program (an older build, say)
Needs a display (run it under xvfb-run -a), xdotool, socat, umockdev-wrapper.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_black_box as bb  # noqa: E402

BAUD_LIST = (225, 68)  # the middle of the baud list, in the window's client area
CLOSE_BUTTON = (627, 58)
PASTE = 6000


class SlowProbeRig(bb.UsbProbeRig):
    def __init__(self, build, work, program, baud_1200, naks):
        super().__init__(build, work)
        self.program = program
        self.baud_1200 = baud_1200
        self.naks = naks

    def window(self):
        return bb.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^" + bb.re.escape(bb.TITLE) + "$"],
            capture_output=True, text=True).stdout.split())[0]

    def click(self, where):
        subprocess.run(["xdotool", "mousemove", "--window", self.window(), str(where[0]),
                        str(where[1]), "click", "1"], check=True)

    def start(self):
        folder = os.path.join(self.work, "program")
        os.makedirs(folder)
        for name in ("lanternway", "WDAPI900.DLL", "fwrefreshunit.dll"):
            shutil.copy2(os.path.join(self.program, name), folder)
        self.pty_pair(f"{folder}/COM8")
        self.control = os.path.join(self.work, "probe-control")
        self.log = os.path.join(self.work, "probe.log")
        self.launcher = self.spawn(
            ["umockdev-wrapper", bb.find_probe_launcher(self.build), "--control", self.control,
             "--log", self.log, "--", os.path.join(folder, "lanternway")])
        bb.wait_for("the probe's control channel", lambda: os.path.exists(self.control))
        self.command("lines off")
        if self.baud_1200:
            self.window()
            time.sleep(0.5)
            self.click(BAUD_LIST)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Home", "Return"], check=True)
            time.sleep(0.3)
        self.open_run()
        if self.naks:
            self.command("nak on")

    def command(self, line):
        with open(self.control, "w") as channel:
            channel.write(line + "\n")

    def released(self):
        with open(self.log) as log:
            return sum(1 for line in log if "interface released: 1" in line)

    def close_during_paste(self):
        before = self.released()
        data = bytes((i * 7 + 0x80) & 0xFF for i in range(PASTE))
        sent = 0
        deadline = time.monotonic() + 2
        while sent < len(data) and time.monotonic() < deadline:
            try:
                sent += os.write(self.terminal, data[sent:sent + 4096])
            except BlockingIOError:
                time.sleep(0.01)
        time.sleep(1.0)
        start = time.monotonic()
        self.click(CLOSE_BUTTON)
        wait_fine(lambda: self.released() > before, 120)
        return time.monotonic() - start


def wait_fine(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for the close")


def main():
    parsed = bb.program_runs_args(sys.argv[1:], __doc__)
    if parsed is None:
        return 2
    build, program, runs = parsed
    probes = [("115200 baud, keeps up", False, False), ("1200 baud", True, False),
              ("NAKs every OUT packet", False, True)]
    print(f"Close Port 1 s into a {PASTE}-byte paste ({program}), {runs} runs each")
    print(f"{'probe':<26} {'median s':>9} {'max s':>7}")
    for name, baud_1200, naks in probes:
        times = []
        for _ in range(runs):
            work = tempfile.mkdtemp(prefix="lanternway-close-")
            rig = SlowProbeRig(build, work, program, baud_1200, naks)
            try:
                rig.start()
                times.append(rig.close_during_paste())
            finally:
                rig.stop()
                shutil.rmtree(work, ignore_errors=True)
        print(f"{name:<26} {statistics.median(times):>9.2f} {max(times):>7.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
