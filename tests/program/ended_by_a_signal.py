#!/usr/bin/env python3
"""The demo program with a run open, asked to end by SIGTERM, SIGINT or SIGHUP
(and once by a second signal while it closes), as a desktop session, a terminal or a
service manager asks: it must end the way closing its window ends it, with
the run closed as "Close Port" closes it and the driver library released,
and exit with status 0.

The simulated driver library keeps a journal (a test-only line of the demo's
configuration) of the drivers opened and closed and the frames written, so
the close sequence shows from outside: the Stop frame, the driver closed, the
library unloaded.

Usage: ended_by_a_signal.py <demo folder>
Needs xdotool and socat, and a display (run it under xvfb-run).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPEN_BUTTON = (500, 60)  # "Open Serial Port" in the window
STOP_FRAME = "frame 03"  # the channel's Stop command

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from identity import CAPTION as TITLE  # noqa: E402
from black_box import Failure, Terminal, start_pty_pair, wait_for, run_in_work_folder  # noqa: E402


def find_window(process):
    def search():
        if process.poll() is not None:
            raise Failure(f"the program ended before its window showed ({process.returncode})")
        # Only once it is mapped: a click on a window not shown yet is lost.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^" + re.escape(TITLE) + "$"],
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None
    return wait_for(f'a window titled "{TITLE}"', search, timeout=30.0, step=0.2)


def read(path):
    try:
        with open(path) as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


def ended_by(signals, demo, work):
    """Opens a run, sends `signals` one right after the other, and checks
    how the program ended."""
    what = " then ".join(signal.Signals(number).name for number in signals)
    folder = os.path.join(work, what.replace(" ", "-"))
    os.makedirs(os.path.join(folder, "home"))
    for name in ("lanternway", "QVUSBMGR.DLL", "fwrefreshunit.dll", "kitsim-demo.conf"):
        shutil.copy2(os.path.join(demo, name), folder)
    journal = os.path.join(folder, "journal")
    with open(os.path.join(folder, "kitsim-demo.conf"), "a") as config:
        config.write(f"\njournal {journal}\n")

    relay = start_pty_pair(f"{folder}/COM8", f"{folder}/terminal")
    program = None
    try:
        terminal = Terminal(f"{folder}/terminal")
        program = subprocess.Popen([os.path.join(folder, "lanternway")],
                                   cwd=os.path.join(folder, "home"))
        window = find_window(program)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(OPEN_BUTTON[0]),
                        str(OPEN_BUTTON[1]), "click", "1"], check=True)
        try:
            wait_for("the open to reach the driver", lambda: "driver opened" in read(journal),
                     timeout=10.0)
        except Failure:
            raise Failure(f"the click on \"Open Serial Port\" started no open; "
                          f"the journal: {read(journal)}")
        terminal.read_until(rb"Lanternway demo target: line")
        opened = len(read(journal))

        for index, number in enumerate(signals):
            # A second signal a moment after the first, so that it lands while
            # the close is under way (its pause alone is 200 ms); wherever it
            # lands, the close must go through as for one.
            if index > 0:
                time.sleep(0.1)
            program.send_signal(number)
        try:
            status = program.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the program did not end")
        lines = read(journal)[opened:]
        if status != 0:
            raise Failure(f"{what}: exit status {status}; the journal after the open: {lines}")
        # The run's end: Stop written, then the driver closed, then nothing
        # more of the program's until the library is gone.
        stop = [index for index, line in enumerate(lines) if line.startswith(STOP_FRAME)]
        if not stop:
            raise Failure(f"{what}: no Stop frame was written; the journal: {lines}")
        after = lines[stop[-1] + 1:]
        if after[-2:] != ["driver closed", "library unloaded"] or "driver opened" in after:
            raise Failure(f"{what}: the run's end was not the close sequence; the journal: {lines}")
        terminal.close()
        print(f"{what}: exit status 0; the journal's end: {lines[stop[-1]:]}")
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        relay.terminate()
        relay.wait()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    demo = os.path.abspath(sys.argv[1])

    def body(work):
        for signals in ([signal.SIGTERM], [signal.SIGINT], [signal.SIGHUP],
                        [signal.SIGTERM, signal.SIGINT]):
            ended_by(signals, demo, work)

    run_in_work_folder(body)


if __name__ == "__main__":
    main()
