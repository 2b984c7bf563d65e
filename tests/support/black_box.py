"""What the black-box tests and benches share: waiting for a condition, their
failure, a pty pair and the terminal's end of one, and a wine prefix with a
COM port."""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout=20.0, step=0.1):
    """The predicate's first true value, asked every `step` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out waiting for {what}")


class Terminal:
    """The terminal's end of a pty pair, raw. `ignore` (a bytes pattern) is
    what the far end prints by itself, taken out of what exchange() returns."""

    def __init__(self, path, ignore=None):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.ignore = re.compile(ignore) if ignore else None

    def close(self):
        os.close(self.fd)

    def drain(self, quiet=0.3):
        """Reads until the line stays quiet this long; returns what came."""
        got = bytearray()
        while select.select([self.fd], [], [], quiet)[0]:
            got += os.read(self.fd, 65536)
        return bytes(got)

    def read_until(self, pattern, timeout=20.0):
        """Reads until what came matches `pattern` (bytes, a regular
        expression); returns it."""
        got = bytearray()
        deadline = time.monotonic() + timeout
        while not re.search(pattern, got):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"the terminal did not see {pattern!r}; got {bytes(got[-200:])!r}")
            if select.select([self.fd], [], [], min(left, 0.1))[0]:
                got += os.read(self.fd, 65536)
        return bytes(got)

    def _kept(self, got):
        return self.ignore.sub(b"", got) if self.ignore else bytes(got)

    def exchange(self, data, timeout):
        """Writes `data` while reading; returns what came back once as many
        bytes came back as were written and the line stayed quiet a while (so
        that a line of the far end's that came in pieces is whole), or when
        the time is up."""
        got = bytearray()
        sent = 0
        deadline = time.monotonic() + timeout
        while len(self._kept(got)) < len(data) and time.monotonic() < deadline:
            writers = [self.fd] if sent < len(data) else []
            ready, writable, _ = select.select([self.fd], writers, [], 0.1)
            if writable:
                try:
                    sent += os.write(self.fd, data[sent : sent + 256])
                except BlockingIOError:
                    pass
            if ready:
                got += os.read(self.fd, 65536)
        got += self.drain()
        return self._kept(got)


def read_text(path):
    """What a file a program writes holds so far; empty while it is not there."""
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return ""


def run_in_work_folder(body, say_pass=True):
    """Runs body(work) with `work` a new temporary folder, removed afterwards.
    A Failure is printed as FAIL and ends the process with status 1; else
    PASS is printed, when `say_pass`."""
    work = tempfile.mkdtemp()
    try:
        body(work)
        if say_pass:
            print("PASS")
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fenced_block_after(path, marker):
    """The fenced block right after the line `marker` in a Markdown file (a
    README's recipe), without its fences."""
    with open(path) as file:
        lines = file.read().split("\n")
    start = lines.index(marker) + 1
    if not lines[start].startswith("```"):
        raise Failure(f"no fenced block right after {marker}")
    end = lines.index("```", start + 1)
    return "\n".join(lines[start + 1:end]) + "\n"


def start_pty_pair(first, second, options=(), **popen):
    """socat joining two new ptys, raw, linked at the paths `first` and
    `second`, as a null-modem cable joins two ports; returns the relay once
    both links are there. `options` go to socat before the two addresses."""
    relay = subprocess.Popen(["socat", *options, f"pty,raw,echo=0,link={first}",
                              f"pty,raw,echo=0,link={second}"], **popen)
    try:
        wait_for("the pty pair", lambda: os.path.exists(first) and os.path.exists(second))
    except Failure:
        relay.kill()
        relay.wait()
        raise
    return relay


def start_wine(prefix=None, wine="wine", wineserver="wineserver", **variables):
    """A wine server of its own on this display for `prefix` (WINEPREFIX, or
    ~/.wine, when not given), which the first start makes: a server left from
    elsewhere would keep its own display. Returns the prefix and the
    environment to run wine with: this one's, with the prefix and
    `variables`."""
    prefix = prefix or os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    env = dict(os.environ, WINEPREFIX=prefix, **variables)
    os.makedirs(prefix, exist_ok=True)
    stop_wine(wineserver, env)
    # The first start makes the prefix, which takes a while.
    subprocess.run([wine, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=240)
    return prefix, env


def stop_wine(wineserver="wineserver", env=None):
    subprocess.run([wineserver, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([wineserver, "-w"], env=env)


def link_wine_com_port(prefix, number, device):
    """Makes COM<number> of the wine prefix the device behind `device` (a
    pty's link): wine opens the device a dosdevices link names."""
    devices = os.path.join(prefix, "dosdevices")
    os.makedirs(devices, exist_ok=True)
    port = os.path.join(devices, f"com{number}")
    if os.path.lexists(port):
        os.remove(port)
    os.symlink(os.path.realpath(device), port)
    return port
