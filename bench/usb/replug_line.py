#!/usr/bin/env python3
"""Whether a probe that is unplugged and plugged in again during a run gets the
run's line settings back: the real program on the emulated USB probe at 1200
baud (120 bytes a second each way), a terminal echoing 240 bytes through the
target before the unplug and again after the re-plug. At the run's rate the
echo takes some two seconds; a probe left at its power-on settings after the
re-plug passes the bytes at once, which a real target would take as garbage.
Also prints the line settings the emulated probe reports after the re-plug.

Usage: replug_line.py <build folder> [--program <folder>] [--runs N]
  --program  take lanternway, WDAPI900.DLL and fwrefreshunit.dll from this
             folder instead of <build folder>/program (an older build, say)
Needs a display (run it under xvfb-run -a), xdotool, socat, umockdev-wrapper.
"""

import os
import re
import select
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_black_box as bb  # noqa: E402
from close_under_load import SlowProbeRig  # noqa: E402

ECHOED = 240


def echo_seconds(rig):
    """Seconds from the first byte written to the last echoed byte read."""
    data = bytes((i * 11 + 0x41) & 0xFF for i in range(ECHOED))
    bb.drain(rig.terminal)
    got = bytearray()
    sent = 0
    start = time.monotonic()
    deadline = start + 30
    while len(got) < len(data) and time.monotonic() < deadline:
        writers = [rig.terminal] if sent < len(data) else []
        ready, writable, _ = select.select([rig.terminal], writers, [], 0.05)
        if writable:
            sent += os.write(rig.terminal, data[sent:])
        if ready:
            got += os.read(rig.terminal, 4096)
    took = time.monotonic() - start
    if bytes(got) != data:
        raise RuntimeError(f"the echo came back wrong: {len(got)} of {len(data)} bytes")
    return took


def log_text(rig):
    with open(rig.log, errors="replace") as log:
        return log.read()


def one_run(build, program):
    work = tempfile.mkdtemp(prefix="lanternway-replug-line-")
    rig = SlowProbeRig(build, work, program, True, False)
    try:
        rig.start()
        before = echo_seconds(rig)
        mark = len(log_text(rig))
        rig.command("unplug")
        bb.wait_for("the unplug", lambda: "unplugged" in log_text(rig)[mark:])
        rig.command("plug")
        # The program takes the re-plugged probe after a settle pause of 1 s.
        bb.wait_for("the probe taken again",
                    lambda: "interface claimed: 1" in log_text(rig)[mark:])
        time.sleep(0.5)
        after = echo_seconds(rig)
        lines = re.findall(r"SetLine: .*", log_text(rig)[mark:])
        return before, after, lines[-1] if lines else "none"
    finally:
        rig.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parsed = bb.program_runs_args(sys.argv[1:], __doc__)
    if parsed is None:
        return 2
    build, program, runs = parsed
    print(f"1200 baud, echo of {ECHOED} bytes before an unplug and after the re-plug "
          f"({program}), {runs} runs")
    befores, afters = [], []
    for run in range(runs):
        before, after, line = one_run(build, program)
        befores.append(before)
        afters.append(after)
        print(f"run {run + 1}: before {before:.2f} s, after {after:.2f} s; "
              f"line after the re-plug: {line}", flush=True)
    print(f"median: before {statistics.median(befores):.2f} s, "
          f"after {statistics.median(afters):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
