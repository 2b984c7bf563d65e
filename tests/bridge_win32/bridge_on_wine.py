#!/usr/bin/env python3
"""lanternway-bridge.exe from the Windows demo folder, black-box under wine, on
the simulated probe, with the wine prefix's COM8 linked to one end of a pty
pair and a terminal on the other:

- the demo target's lines reach the terminal and what it types comes back;
- each of the console's requests to end closes the run as "Close Port" does
  (the Stop frame, the driver closed, the library unloaded) and ends the
  program with status 0: Ctrl-C (SIGINT to the wine process, which wine hands
  to the program as the console's Ctrl-C), and Ctrl-Break, the console closed
  and the system shutting down, each delivered as the console delivers it (a
  thread at the system's control routine, console_event.exe). For the console
  closed and shut down, Windows ends the process once the handler returns, so
  the handler must not return before the run is closed: console_event.exe
  waits for it to return, and the journal must then hold the close already.
- the port named as a device (`--port \\\\.\\COM8`) opens the same port;
- without a probe it exits with 3, with a COM port that does not exist with
  4, and with bad arguments with 2 and the usage; a message box of the open
  (here the debugger library's missing entry points, a driver library put in
  its place) is printed on standard error, its OK taken, where a box on the
  desktop would wait for a click nobody gives;
- `--tcp 127.0.0.1:0`: the port bound printed as "Listening on"; a client on
  Linux sees the target's lines and gets random bytes echoed byte for byte; a
  second client gets the one-line refusal; Ctrl-C closes the run, ends the
  client's stream and gives 0.

Usage: bridge_on_wine.py <wine> <demo folder> <console_event.exe>
Needs socat and WINEPREFIX (its wine server running).
"""

import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STOP_FRAME = "frame 03"  # the channel's Stop command
TARGET_LINE = rb"Lanternway demo target: line \d+\r\n"
PROGRAM = "lanternway-bridge.exe"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, Terminal, wait_for, run_in_work_folder, read_text  # noqa: E402


class Bridge:
    """One run of the bridge under wine, in a folder of its own with the
    demo's libraries and a probe plugged in, whose journal it keeps."""

    def __init__(self, wine, demo, folder, arguments, probe=True, debugger="fwrefreshunit.dll"):
        os.makedirs(folder)
        for name in (PROGRAM, "QVUSBMGR.DLL") + (("kitsim-demo.conf",) if probe else ()):
            shutil.copy2(os.path.join(demo, name), folder)
        shutil.copy2(os.path.join(demo, debugger), os.path.join(folder, "fwrefreshunit.dll"))
        # Relative to the program's working folder, as wine maps it.
        self.journal = os.path.join(folder, "journal")
        if probe:
            with open(os.path.join(folder, "kitsim-demo.conf"), "a") as config:
                config.write("\njournal journal\n")
        self.stdout = os.path.join(folder, "stdout")
        self.stderr = os.path.join(folder, "stderr")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen([wine, PROGRAM, *arguments], cwd=folder,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def status_lines(self):
        return [line.rstrip("\r") for line in read_text(self.stderr).splitlines()]

    def wait_open(self):
        def opened():
            if self.process.poll() is not None:
                raise Failure(f"the bridge ended ({self.process.returncode}); "
                              f"stderr: {read_text(self.stderr)!r}")
            return "Open." in self.status_lines()
        wait_for("the status text \"Open.\"", opened, timeout=60.0)

    def wait(self, what):
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the bridge did not end; stderr: {read_text(self.stderr)!r}")

    def closed_as_close_port(self):
        """Whether the journal ends with the close sequence: the Stop frame,
        then the driver closed and the library let go."""
        lines = read_text(self.journal).splitlines()
        return any(line.startswith(STOP_FRAME) for line in lines) and \
            lines[-2:] == ["driver closed", "library unloaded"]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def ctrl_c(bridge, _):
    bridge.process.send_signal(signal.SIGINT)


def console_event(name):
    def deliver(bridge, tools):
        wine, helper = tools
        done = subprocess.run([wine, helper, PROGRAM, name], capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise Failure(f"{name}: console_event.exe failed: {done.stderr.strip()}")
        if name in ("close", "logoff", "shutdown") and not bridge.closed_as_close_port():
            raise Failure(f"{name}: the handler returned before the run was closed; "
                          f"the journal: {read_text(bridge.journal).splitlines()}")
    return deliver


# What ends the run, and the port it runs on.
CASES = [
    ("Ctrl-C", ctrl_c, []),
    ("Ctrl-Break", console_event("break"), ["--port", "\\\\.\\COM8", "--baud", "57600"]),
    ("the console closed", console_event("close"), []),
    ("the system shutting down", console_event("shutdown"), []),
]


PROBE_FAILED = "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable."
PORT_FAILED = "Failed to Open COM Port."
MESSAGE_BOX = "DLL Load Warning : "
BUSY_LINE = b"lanternway-bridge: busy, another client is connected\r\n"
# Some 6 s through the target's echo at the line's 115200 baud.
TCP_BYTES = 64 * 1024

# How the bridge is started, its exit status, and how a line of its standard
# error must begin.
FAILURES = [
    ("no probe", {"probe": False}, 3, PROBE_FAILED),
    ("a message box of the open", {"probe": False, "debugger": "QVUSBMGR.DLL"}, 3, MESSAGE_BOX),
    ("a COM port that does not exist", {"arguments": ["--port", "COM7"]}, 4, PORT_FAILED),
    ("bad arguments", {"arguments": ["--parity", "mark"]}, 2, "Usage: lanternway-bridge"),
]


class Client(Terminal):
    """A TCP client of the bridge's listener, read and written as the
    terminal's end of a pty is."""

    def __init__(self, port, ignore=None):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.socket.setblocking(False)
        self.fd = self.socket.fileno()
        self.ignore = re.compile(ignore) if ignore else None

    def close(self):
        self.socket.close()

    def until_closed(self, timeout=20.0):
        """What the client reads until its stream ends."""
        got = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    data = os.read(self.fd, 65536)
                except ConnectionResetError:
                    return bytes(got)
                if not data:
                    return bytes(got)
                got += data
        raise Failure(f"the stream did not end; it gave {bytes(got[-200:])!r}")


def tcp(wine, demo, work):
    """--tcp: the listener on wine's sockets, which are the host's, and a
    client on Linux."""
    bridge = Bridge(wine, demo, os.path.join(work, "tcp"), ["--tcp", "127.0.0.1:0"])
    try:
        def listening():
            if bridge.process.poll() is not None:
                raise Failure(f"--tcp: the bridge ended ({bridge.process.returncode}); "
                              f"stderr: {read_text(bridge.stderr)!r}")
            found = re.search(r"^Listening on 127\.0\.0\.1:(\d+)\r?$", read_text(bridge.stdout),
                              re.M)
            return found and int(found.group(1))
        port = wait_for("the line \"Listening on\"", listening, timeout=60.0)
        client = Client(port, ignore=TARGET_LINE)
        client.read_until(TARGET_LINE, 30.0)
        sent = random.Random(20261217).randbytes(TCP_BYTES)
        got = client.exchange(sent, 120.0)
        if got != sent:
            raise Failure(f"--tcp: {len(got)} of {len(sent)} random bytes came back"
                          + ("" if len(got) != len(sent) else ", changed"))
        second = Client(port)
        refusal = second.until_closed()
        second.close()
        if refusal != BUSY_LINE:
            raise Failure(f"--tcp: the second client read {refusal!r}, not the busy line")
        bridge.process.send_signal(signal.SIGINT)
        status = bridge.wait("--tcp, Ctrl-C")
        client.until_closed()
        client.close()
        if status != 0 or not bridge.closed_as_close_port():
            raise Failure(f"--tcp, Ctrl-C: exit status {status}; the journal: "
                          f"{read_text(bridge.journal).splitlines()}")
        print(f"--tcp: listening on 127.0.0.1:{port}, {TCP_BYTES} random bytes echoed "
              f"byte for byte, a second client refused, Ctrl-C gave 0 and closed the run")
    finally:
        bridge.kill()


def failures(wine, demo, work):
    for number, (what, how, expected, said) in enumerate(FAILURES):
        how = dict(how)
        bridge = Bridge(wine, demo, os.path.join(work, f"failing-{number}"),
                        how.pop("arguments", []), **how)
        try:
            status = bridge.wait(what)
            lines = bridge.status_lines()
            if status != expected or not any(line.startswith(said) for line in lines):
                raise Failure(f"{what}: exit status {status}, not {expected} with {said!r}; "
                              f"stderr: {read_text(bridge.stderr)!r}")
            if said == MESSAGE_BOX and PROBE_FAILED not in lines:
                raise Failure(f"{what}: no status text after the boxes: {lines}")
            print(f"{what}: exit status {status}")
        finally:
            bridge.kill()


def run(wine, demo, helper, work):
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    devices = os.path.join(prefix, "dosdevices")
    os.makedirs(devices, exist_ok=True)
    com8 = os.path.join(devices, "com8")
    relay = subprocess.Popen(["socat", f"pty,raw,echo=0,link={work}/port",
                              f"pty,raw,echo=0,link={work}/terminal"])
    try:
        wait_for("the pty pair", lambda: os.path.exists(f"{work}/terminal")
                 and os.path.exists(f"{work}/port"))
        if os.path.lexists(com8):
            os.remove(com8)
        os.symlink(os.path.realpath(f"{work}/port"), com8)
        # Held open for the whole test: the pair ends when its last opener goes.
        terminal = Terminal(f"{work}/terminal", ignore=TARGET_LINE)
        for number, (what, end, arguments) in enumerate(CASES):
            bridge = Bridge(wine, demo, os.path.join(work, f"bridge-{number}"), arguments)
            try:
                bridge.wait_open()
                terminal.read_until(TARGET_LINE, 30.0)
                typed = f"typed before {what}\n".encode()
                echoed = terminal.exchange(typed, 20.0)
                if echoed != typed:
                    raise Failure(f"{what}: the typing came back as {echoed!r}")
                end(bridge, (wine, helper))
                status = bridge.wait(what)
                if status != 0:
                    raise Failure(f"{what}: exit status {status}; "
                                  f"stderr: {read_text(bridge.stderr)!r}")
                if not bridge.closed_as_close_port():
                    raise Failure(f"{what}: the run's end was not the close sequence; "
                                  f"the journal: {read_text(bridge.journal).splitlines()}")
                if bridge.status_lines() != ["Attempting to open port ...", "Open."]:
                    raise Failure(f"{what}: the status texts: {bridge.status_lines()}")
                terminal.drain()
                print(f"{what}: echo through COM8, exit status 0, the run closed")
            finally:
                bridge.kill()
        failures(wine, demo, work)
        tcp(wine, demo, work)
        print("PASS")
    finally:
        if os.path.islink(com8):
            os.remove(com8)
        relay.terminate()
        relay.wait()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    wine = sys.argv[1]
    demo, helper = (os.path.abspath(path) for path in sys.argv[2:4])

    def body(work):
        run(wine, demo, helper, work)

    run_in_work_folder(body, say_pass=False)


if __name__ == "__main__":
    main()
