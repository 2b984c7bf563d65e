"""What the black-box tests share: waiting for a condition, their failure,
and the terminal's end of a pty pair."""

import os
import re
import select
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
