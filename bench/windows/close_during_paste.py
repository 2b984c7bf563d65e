#!/usr/bin/env python3
"""How long "Close Port" takes during a paste faster than the line, with the
Windows demo under wine: a terminal on the other end of COM8's pty pair writes
400 KB as fast as the pty takes it, "Close Port" is clicked 2 s in, and the
time is taken until the window shows the run closed (read from outside by
report_window.exe every 0.1 s, so the figure is that late at most). It
reports; nothing asserts on the figure.

Usage: close_during_paste.py <wine> <wineserver> <demo folder> <report_window.exe>
Needs xdotool and socat, a display (run it under xvfb-run), and WINEPREFIX
(a prefix of its own: its wine server is stopped at the end).
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "window_win32"))
import window_on_wine as window_test  # noqa: E402
from black_box import Terminal, link_wine_com_port, start_pty_pair, wait_for  # noqa: E402

PASTE = 400 * 1024


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wine, wineserver = sys.argv[1:3]
    demo, reporter = (os.path.abspath(path) for path in sys.argv[3:5])
    work = tempfile.mkdtemp()
    prefix = window_test.start_wine(wine, wineserver)
    com8 = os.path.join(prefix, "dosdevices", "com8")
    relay = start_pty_pair(f"{work}/port", f"{work}/terminal")
    program = None
    done = threading.Event()
    try:
        link_wine_com_port(prefix, 8, f"{work}/port")
        terminal = Terminal(f"{work}/terminal")
        home = os.path.join(work, "home")
        os.makedirs(home)
        program = subprocess.Popen([wine, os.path.join(demo, "lanternway.exe")], cwd=home)
        window = window_test.Window(wine, reporter)
        window.wait_state("the idle window", status="", open=True, close=False)
        window.click(window_test.OPEN_BUTTON)
        window.wait_state("the open run", status="Open.", open=False, close=True)

        data = os.urandom(PASTE)
        sent = 0

        def paste():
            # Writes as fast as the pty takes it and reads away the echo.
            nonlocal sent
            while not done.is_set():
                writers = [terminal.fd] if sent < len(data) else []
                readable, writable, _ = select.select([terminal.fd], writers, [], 0.05)
                try:
                    if writable:
                        sent += os.write(terminal.fd, data[sent:sent + 4096])
                    if readable:
                        os.read(terminal.fd, 65536)
                except (BlockingIOError, OSError):
                    pass

        writer = threading.Thread(target=paste)
        writer.start()
        time.sleep(2.0)
        clicked = time.monotonic()
        window.click(window_test.CLOSE_BUTTON)
        wait_for("the closed run", lambda: window.state().get("close") is False,
                 timeout=120.0, step=0.1)
        print(f"Close Port during a {PASTE // 1024} KB paste: {time.monotonic() - clicked:.2f} s "
              f"({sent} bytes written by then)")
        done.set()
        writer.join()
        window_test.close_window(wine, reporter, program)
    finally:
        done.set()
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        if os.path.islink(com8):
            os.remove(com8)
        relay.terminate()
        relay.wait()
        window_test.stop_wine(wineserver)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
