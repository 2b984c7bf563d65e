#!/usr/bin/env python3
"""Pastes bytes into a terminal's end of a pty pair and reads back what comes.

paste.py <pty path> <bytes to paste>

Writes printable text as fast as the pty takes it while reading whatever
comes back (the demo target echoes it, between its once-a-second lines), until
the paste has come back or nothing more came for 5 s. Prints one line:
"<bytes pasted> <bytes back> <seconds>".
"""
import os
import select
import sys
import termios
import time
import tty

QUIET_SECONDS = 5.0
# The target's own lines, some 35 bytes a second, do not count as echo.
QUIET_RATE = 200


def main() -> int:
    path, total = sys.argv[1], int(sys.argv[2])
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)
    line = b"the quick brown fox jumps over the lazy dog 0123456789\r\n"
    block = line * (65536 // len(line) + 1)
    sent = back = 0
    start = time.monotonic()
    window_start, window_back = start, 0
    while True:
        writable = [fd] if sent < total else []
        readable, ready, _ = select.select([fd], writable, [], 0.2)
        now = time.monotonic()
        if readable:
            try:
                back += len(os.read(fd, 1 << 16))
            except BlockingIOError:
                pass
        if ready:
            offset = sent % len(line)
            try:
                sent += os.write(fd, block[offset:offset + min(total - sent, 65536)])
            except BlockingIOError:
                pass
        if sent >= total and back >= total:
            break
        if now - window_start >= QUIET_SECONDS:
            if sent >= total and back - window_back < QUIET_RATE * QUIET_SECONDS:
                break
            window_start, window_back = now, back
    print(sent, back, round(time.monotonic() - start, 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
