#!/usr/bin/env python3
"""lanternway-bridge, black-box, from the demo folder on the simulated probe:

- on Lanternway's own port it prints "Terminal port: <path>"; a terminal on
  that path sees the demo target's lines and gets its typing echoed; SIGTERM
  closes the run as "Close Port" closes it (the Stop frame, the driver closed,
  the library unloaded), removes the link and exits with status 0;
- --port PATH opens that device as given (one end of a socat pair);
- without a probe it exits with 3, with a PC port that cannot be opened with
  4, and with bad arguments with 2 and the usage.

Usage: headless_bridge.py <demo folder>
Needs socat for the --port PATH case (skipped without it).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

STOP_FRAME = "frame 03"  # the channel's Stop command
TARGET_LINE = rb"Lanternway demo target: line \d+\r\n"
PROBE_FAILED = "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable."
PORT_FAILED = "Failed to Open COM Port."
PROGRAM = "lanternway-bridge"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, Terminal, wait_for, run_in_work_folder, read_text  # noqa: E402


class Bridge:
    """One run of the bridge, in a folder of its own holding the demo's
    libraries, with the probe plugged in unless told otherwise."""

    count = 0

    def __init__(self, demo, work, arguments=(), probe=True):
        Bridge.count += 1
        self.folder = os.path.join(work, f"bridge-{Bridge.count}")
        os.makedirs(self.folder)
        names = [PROGRAM, "QVUSBMGR.DLL", "fwrefreshunit.dll"]
        if probe:
            names.append("kitsim-demo.conf")
        for name in names:
            shutil.copy2(os.path.join(demo, name), self.folder)
        self.journal = os.path.join(self.folder, "journal")
        if probe:
            with open(os.path.join(self.folder, "kitsim-demo.conf"), "a") as config:
                config.write(f"\njournal {self.journal}\n")
        # A runtime folder of its own, so that its own port is nobody else's.
        self.runtime = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.stdout = os.path.join(self.folder, "stdout")
        self.stderr = os.path.join(self.folder, "stderr")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen([os.path.join(self.folder, PROGRAM), *arguments],
                                            cwd=self.folder, env=env, stdout=out, stderr=err)

    def output(self):
        return f"stdout: {read_text(self.stdout)!r}; stderr: {read_text(self.stderr)!r}"

    def wait(self, what):
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the bridge did not end; {self.output()}")

    def status_lines(self):
        return read_text(self.stderr).splitlines()

    def wait_open(self):
        def opened():
            if self.process.poll() is not None:
                raise Failure(f"the bridge ended ({self.process.returncode}); {self.output()}")
            return "Open." in self.status_lines()
        wait_for("the status text \"Open.\"", opened)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def own_port(demo, work):
    bridge = Bridge(demo, work)
    try:
        def terminal_port():
            return next((line.split(": ", 1)[1] for line in read_text(bridge.stdout).splitlines()
                         if line.startswith("Terminal port: ")), None)
        path = wait_for("the line \"Terminal port:\"", terminal_port)
        if path != os.path.join(bridge.runtime, "lanternway", "COM8"):
            raise Failure(f"the terminal port is {path}, not COM8 in the runtime folder")
        bridge.wait_open()
        terminal = Terminal(path, ignore=TARGET_LINE)
        terminal.read_until(TARGET_LINE)
        typed = b"typed on the bridge's own port\n"
        echoed = terminal.exchange(typed, timeout=10.0)
        if echoed != typed:
            raise Failure(f"the typing came back as {echoed!r}")
        terminal.close()
        opened = len(read_text(bridge.journal).splitlines())

        bridge.process.send_signal(signal.SIGTERM)
        status = bridge.wait("SIGTERM")
        if status != 0:
            raise Failure(f"SIGTERM: exit status {status}; {bridge.output()}")
        lines = read_text(bridge.journal).splitlines()[opened:]
        stop = [index for index, line in enumerate(lines) if line.startswith(STOP_FRAME)]
        if not stop or lines[-2:] != ["driver closed", "library unloaded"]:
            raise Failure(f"SIGTERM: the run's end was not the close sequence; "
                          f"the journal: {lines}")
        if os.path.lexists(path):
            raise Failure(f"SIGTERM: the link {path} is still there")
        if bridge.status_lines() != ["Attempting to open port ...", "Open."]:
            raise Failure(f"the status texts: {bridge.status_lines()}")
        print(f"own port: echo through {path}, SIGTERM gave 0, the link removed")
    finally:
        bridge.kill()


def port_by_path(demo, work):
    if shutil.which("socat") is None:
        print("--port PATH: skipped (no socat)")
        return
    pair = os.path.join(work, "pair")
    os.mkdir(pair)
    relay = subprocess.Popen(["socat", f"pty,raw,echo=0,link={pair}/bridge-end",
                              f"pty,raw,echo=0,link={pair}/terminal-end"])
    bridge = None
    try:
        wait_for("the pty pair", lambda: os.path.exists(f"{pair}/bridge-end")
                 and os.path.exists(f"{pair}/terminal-end"))
        terminal = Terminal(f"{pair}/terminal-end", ignore=TARGET_LINE)
        bridge = Bridge(demo, work, ["--port", f"{pair}/bridge-end", "--baud", "57600"])
        bridge.wait_open()
        if read_text(bridge.stdout):
            raise Failure(f"a port of the user's printed a terminal port: {bridge.output()}")
        terminal.read_until(TARGET_LINE)
        typed = b"typed on a port named by its path\n"
        echoed = terminal.exchange(typed, timeout=10.0)
        if echoed != typed:
            raise Failure(f"--port PATH: the typing came back as {echoed!r}")
        bridge.process.send_signal(signal.SIGINT)
        if bridge.wait("SIGINT") != 0:
            raise Failure(f"SIGINT: exit status {bridge.process.returncode}; {bridge.output()}")
        terminal.close()
        print("--port PATH: echo through a socat pair, SIGINT gave 0")
    finally:
        if bridge is not None:
            bridge.kill()
        relay.terminate()
        relay.wait()


def failures(demo, work):
    cases = [
        ("no probe", {"probe": False}, 3, PROBE_FAILED),
        ("a missing PC port", {"arguments": ["--port", os.path.join(work, "no-such-port")]},
         4, PORT_FAILED),
        ("bad arguments", {"arguments": ["--baud", "300"]}, 2, "Usage: lanternway-bridge"),
    ]
    for what, how, expected, said in cases:
        bridge = Bridge(demo, work, **how)
        try:
            status = bridge.wait(what)
            said_it = any(line.startswith(said) for line in bridge.status_lines())
            if status != expected or not said_it:
                raise Failure(f"{what}: exit status {status}, not {expected} with {said!r}; "
                              f"{bridge.output()}")
            print(f"{what}: exit status {status}")
        finally:
            bridge.kill()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    demo = os.path.abspath(sys.argv[1])

    def body(work):
        own_port(demo, work)
        port_by_path(demo, work)
        failures(demo, work)

    run_in_work_folder(body)


if __name__ == "__main__":
    main()
