#!/usr/bin/env python3
"""lanternway-bridge from the real program folder, its PC port a TCP listener,
on a probe emulated at the USB device-file level (the libusb driver library's
real path), its target echoing at the line's pace:

raw   --tcp 127.0.0.1:0: the bound port printed as "Listening on"; a second
      client gets one line and is closed while the first keeps the line; 1 MB
      of random bytes each way through the target's echo, byte for byte; a
      client that leaves makes way for the next; SIGTERM with a client
      connected closes the channel (the probe's log shows the Stop frame and
      the interface released), ends the client's stream and exits with 0.
rfc2217  --rfc2217 127.0.0.1:0 with pyserial's rfc2217:// client: a rate
      outside the window's list is refused (pyserial sees the server answer
      with the rate in force, and no SetLine goes out); 1200 is taken, the
      probe's line follows (the SetLine frame at 1200 baud in the probe's
      log) and the target's echo, paced at 1200 baud, comes back byte for
      byte, 0xFF (Telnet's IAC) included.
busy  --tcp on an address another program listens on: "Failed to Open COM
      Port." and exit status 4, the probe's channel closed again.

Usage: network_bridge.py <program folder> <emulated probe> raw|rfc2217|busy
Needs umockdev-wrapper; rfc2217 needs pyserial (Debian's python3-serial) and
exits with 77 without it.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, wait_for, run_in_work_folder, read_text  # noqa: E402

BUSY_LINE = b"lanternway-bridge: busy, another client is connected\r\n"
PORT_FAILED = "Failed to Open COM Port."
MEGABYTE = 1 << 20


class BridgeOnProbe:
    """The bridge, copied with its libraries into a folder of its own, run
    by the emulated probe's launcher."""

    def __init__(self, program_folder, launcher, work, arguments):
        folder = os.path.join(work, "program")
        os.makedirs(folder)
        for name in ("lanternway-bridge", "WDAPI900.DLL", "fwrefreshunit.dll"):
            shutil.copy2(os.path.join(program_folder, name), folder)
        self.control = os.path.join(work, "probe-control")
        self.log_path = os.path.join(work, "probe.log")
        self.stdout = os.path.join(work, "stdout")
        self.stderr = os.path.join(work, "stderr")
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen(
                ["umockdev-wrapper", launcher, "--control", self.control, "--log", self.log_path,
                 "--", os.path.join(folder, "lanternway-bridge"), *arguments],
                cwd=work, stdout=out, stderr=err, start_new_session=True,
                env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        wait_for("the probe's control channel", lambda: os.path.exists(self.control))

    def command(self, line):
        with open(self.control, "w") as control:
            control.write(line + "\n")

    def log(self):
        return read_text(self.log_path)

    def output(self):
        return f"stdout: {read_text(self.stdout)!r}; stderr: {read_text(self.stderr)!r}"

    def listening(self):
        def address():
            if self.process.poll() is not None:
                raise Failure(f"the bridge ended ({self.process.returncode}); {self.output()}")
            found = re.search(r"^Listening on 127\.0\.0\.1:(\d+)$", read_text(self.stdout), re.M)
            return int(found.group(1)) if found else None
        return wait_for("the line \"Listening on\"", address, timeout=60.0)

    def wait(self, what):
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the bridge did not end; {self.output()}")

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def connect(port):
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    client.setblocking(False)
    return client


def quiet(client, seconds=0.5):
    """Reads until nothing came for `seconds`; returns what came."""
    got = bytearray()
    while select.select([client], [], [], seconds)[0]:
        data = client.recv(65536)
        if not data:
            break
        got += data
    return bytes(got)


def until_closed(client, timeout=20.0):
    """What the client reads until its stream ends."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([client], [], [], 0.1)[0]:
            try:
                data = client.recv(65536)
            except ConnectionResetError:
                return bytes(got)
            if not data:
                return bytes(got)
            got += data
    raise Failure(f"the stream did not end; it gave {bytes(got)!r}")


def echo(client, data, timeout):
    """Sends `data` while reading the target's echo; returns what came back."""
    got = bytearray()
    sent = 0
    deadline = time.monotonic() + timeout
    while len(got) < len(data) and time.monotonic() < deadline:
        writers = [client] if sent < len(data) else []
        ready, writable, _ = select.select([client], writers, [], 0.5)
        if writable:
            try:
                sent += client.send(data[sent:sent + 65536])
            except BlockingIOError:
                pass
        if ready:
            chunk = client.recv(65536)
            if not chunk:
                raise Failure(f"the stream ended after {len(got)} of {len(data)} bytes")
            got += chunk
    return bytes(got)


def compare(what, sent, got):
    if got == sent:
        return
    for index, (a, b) in enumerate(zip(sent, got)):
        if a != b:
            raise Failure(f"{what}: byte {index} differs (sent {a:#04x}, got {b:#04x}); "
                          f"{len(got)} of {len(sent)} bytes came back")
    raise Failure(f"{what}: {len(got)} of {len(sent)} bytes came back")


def raw(program_folder, launcher, work):
    bridge = BridgeOnProbe(program_folder, launcher, work, ["--tcp", "127.0.0.1:0"])
    try:
        port = bridge.listening()
        bridge.command("lines off")
        wait_for("the target's lines to stop", lambda: "target lines off" in bridge.log())
        first = connect(port)
        quiet(first, 1.5)  # a line the target had begun before it stopped
        compare("the first client", b"hello", echo(first, b"hello", 10.0))

        second = connect(port)
        refusal = until_closed(second)
        if refusal != BUSY_LINE:
            raise Failure(f"the second client read {refusal!r}, not the busy line")
        second.close()

        # 1 MB each way at once: the target echoes at the line's pace while
        # the client still sends, so the bridge moves both directions together.
        sent = random.Random(20261222).randbytes(MEGABYTE)
        start = time.monotonic()
        compare("1 MB through the echo", sent, echo(first, sent, 300.0))
        took = time.monotonic() - start
        print(f"1 MB each way through the target's echo: byte-exact, {took:.1f} s")

        # A client that leaves makes way for the next, at once.
        first.close()
        third = connect(port)
        compare("the next client", b"next", echo(third, b"next", 10.0))

        mark = len(bridge.log())
        bridge.process.send_signal(signal.SIGTERM)  # the launcher passes it on
        status = bridge.wait("SIGTERM")
        tail = until_closed(third)
        if status != 0:
            raise Failure(f"SIGTERM: exit status {status}; {bridge.output()}")
        after = bridge.log()[mark:]
        if not re.search(r"^usb-probe: Stop$", after, re.M) or \
                not re.search(r"^usb-probe: interface released: 1$", after, re.M):
            raise Failure(f"SIGTERM: the channel was not closed; the probe's log after it: "
                          f"{after!r}")
        if tail:
            raise Failure(f"the client read {tail!r} after the last exchange")
        lines = read_text(bridge.stderr).splitlines()
        if lines[:2] != ["Attempting to open port ...", "Open."]:
            raise Failure(f"the status texts: {lines}")
        print(f"listening on 127.0.0.1:{port}, a second client refused, the next one served, "
              f"SIGTERM closed the channel and gave 0")
    finally:
        bridge.stop()
        sys.stderr.write("---- emulated probe log ----\n" + bridge.log())


def rfc2217(program_folder, launcher, work):
    try:
        import serial
    except ImportError:
        print("SKIP: no pyserial")
        sys.exit(77)
    bridge = BridgeOnProbe(program_folder, launcher, work, ["--rfc2217", "127.0.0.1:0"])
    client = None
    try:
        port = bridge.listening()
        bridge.command("lines off")
        wait_for("the target's lines to stop", lambda: "target lines off" in bridge.log())
        time.sleep(1.5)  # a line the target had begun before it stopped
        client = serial.serial_for_url(f"rfc2217://127.0.0.1:{port}", baudrate=115200,
                                       timeout=0.5)
        client.reset_input_buffer()
        compare("at 115200", b"hello", client.read(client.write(b"hello")))

        mark = len(bridge.log())
        try:
            client.baudrate = 300
            raise Failure("the rate 300, which the window does not offer, was taken")
        except ValueError as refused:
            print(f"300 baud refused: {refused}")
        client.baudrate = 1200
        line = re.search(r"^usb-probe: SetLine: (.*)$", bridge.log()[mark:], re.M)
        line = line or wait_for("the probe's line to change", lambda: re.search(
            r"^usb-probe: SetLine: (.*)$", bridge.log()[mark:], re.M))
        if " 1200 baud," not in line.group(1):
            raise Failure(f"the probe's line went to {line.group(1)}, not 1200 baud")
        sent = bytes([0xFF, 0x00, 0x0D, 0x0A, 0xFF, 0xFF]) + random.Random(2217).randbytes(58)
        start = time.monotonic()
        client.write(sent)
        got = bytearray()
        deadline = time.monotonic() + 30.0
        while len(got) < len(sent) and time.monotonic() < deadline:
            got += client.read(len(sent) - len(got))
        took = time.monotonic() - start
        compare("the paced echo at 1200", sent, bytes(got))
        print(f"SetLine after the client's change: {line.group(1)}; {len(sent)} bytes echoed "
              f"in {took:.2f} s")
    finally:
        if client is not None:
            client.close()
        bridge.stop()
        sys.stderr.write("---- emulated probe log ----\n" + bridge.log())


def busy(program_folder, launcher, work):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    bridge = BridgeOnProbe(program_folder, launcher, work, ["--tcp", str(taken)])
    try:
        status = bridge.wait("an address in use")
        lines = read_text(bridge.stderr).splitlines()
        said = (f"lanternway-bridge: 127.0.0.1:{taken} (Address already in use) "
                "could not be opened")
        if status != 4 or PORT_FAILED not in lines or said not in lines:
            raise Failure(f"an address in use: exit status {status}, not 4 with "
                          f"{PORT_FAILED!r} and {said!r}; {bridge.output()}")
        if not re.search(r"^usb-probe: interface released: 1$", bridge.log(), re.M):
            raise Failure(f"the probe's channel was not closed again: {bridge.log()!r}")
        print(f"an address in use: exit status 4, {lines[-1]!r}")
    finally:
        bridge.stop()
        holder.close()


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("raw", "rfc2217", "busy"):
        sys.exit(__doc__)
    program_folder = os.path.abspath(sys.argv[1])
    launcher = os.path.abspath(sys.argv[2])

    def body(work):
        {"raw": raw, "rfc2217": rfc2217, "busy": busy}[sys.argv[3]](program_folder, launcher, work)

    run_in_work_folder(body)


if __name__ == "__main__":
    main()
