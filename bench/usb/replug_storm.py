#!/usr/bin/env python3
"""Re-plug storms against the real program on the emulated probe.

Each run starts the program folder's program beside an emulated probe (on a
virtual display: run it under xvfb-run), opens the port, then pulls the probe
out and plugs it in again BOUNCES times, 30-100 ms apart (it stays plugged in
for a time in the range PLUGGED seconds, 0.03-0.1 by default; 0.95-1.15 lets
the program's attach callback, which waits 1 s for a re-plugged probe to
settle, start its checks before the probe goes again), while a terminal on
the PC port's other end types. Then it presses "Close Port" and counts the
program's open USB device nodes. A run counts as aborted when the program
ended by itself.

Usage: replug_storm.py <program folder> <emulated probe> [runs] [bounces] [plugged]
Prints one line per run and a summary: runs, aborts, device nodes left open
after Close (per run).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "program"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from black_box import Failure  # noqa: E402
from real_program_on_an_emulated_probe import CLOSE_BUTTON, OPEN_BUTTON, click, installed_beside_probe  # noqa: E402,E501


def program_pid(launcher_pid):
    found = subprocess.run(["ps", "-o", "pid=", "--ppid", str(launcher_pid)],
                           capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def all_fds(pid):
    """The targets of the program's open descriptors."""
    targets = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        return []
    return sorted(targets)


def usb_nodes(pid):
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if "/dev/bus/usb/" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                    count += 1
            except OSError:
                pass
    except OSError:
        return None
    return count


def one_run(program_folder, launcher, bounces, plugged, seed, work):
    with installed_beside_probe(program_folder, launcher, "maker", work,
                                show_log=False) as (terminal, probe, window):
        pid = program_pid(probe.process.pid)
        probe.command("lines off")
        time.sleep(0.5)
        fds_before = all_fds(pid)
        click(window, OPEN_BUTTON)
        probe.wait_logged(r"^usb-probe: SetLine: .* bytes/s")
        rng = random.Random(seed)
        for _ in range(bounces):
            if probe.process.poll() is not None:
                break
            probe.command("unplug")
            os.write(terminal.fd, rng.randbytes(32))
            time.sleep(rng.uniform(0.03, 0.1))
            probe.command("plug")
            os.write(terminal.fd, rng.randbytes(32))
            time.sleep(rng.uniform(*plugged))
            terminal.drain(0.0)
        aborted = probe.process.poll() is not None
        left = None
        if not aborted:
            time.sleep(2.0)  # the last plug settles
            click(window, CLOSE_BUTTON)
            time.sleep(2.0)
            aborted = probe.process.poll() is not None
            left = None if aborted else usb_nodes(pid)
            if not aborted:
                fds_after = all_fds(pid)
                added = list(fds_after)
                for target in fds_before:
                    if target in added:
                        added.remove(target)
                print(f"  descriptors open before Open {len(fds_before)}, after Close "
                      f"{len(fds_after)}; new: {added}", flush=True)
        return aborted, left, probe.log()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program_folder = os.path.abspath(sys.argv[1])
    launcher = os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    bounces = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    plugged = tuple(float(t) for t in (sys.argv[5] if len(sys.argv) > 5 else "0.03-0.1").split("-"))
    aborts = 0
    lefts = []
    for run in range(runs):
        work = tempfile.mkdtemp()
        try:
            aborted, left, log = one_run(program_folder, launcher, bounces, plugged, run, work)
        except Failure as failure:
            print(f"run {run + 1}: harness failure: {failure}", flush=True)
            continue
        finally:
            shutil.rmtree(work, ignore_errors=True)
        aborts += aborted
        if left is not None:
            lefts.append(left)
        claims = log.count("interface claimed: 1")
        status = "ABORTED" if aborted else f"device nodes open after Close: {left}"
        status += f" (the program took the probe {claims} times)"
        print(f"run {run + 1}: {status}", flush=True)
        if aborted:
            tail = [line for line in log.splitlines() if "usb-probe:" in line][-3:]
            print("  probe log ends: " + " | ".join(tail), flush=True)
    print(f"runs {runs}, aborts {aborts}, device nodes left after Close: {lefts}")


if __name__ == "__main__":
    main()
