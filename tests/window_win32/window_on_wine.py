#!/usr/bin/env python3
"""lanternway.exe from the demo folder, black-box under wine on a virtual
display, driven as a user drives it: xdotool clicks and keys on the window, a
terminal on the other end of a pty pair that is the wine prefix's COM8.

The controls' texts and states are read from outside by report_window.exe, as
another program on the same desktop would read them. The logo, the badge and
the homepage link open their web addresses through the shell, which hands
them to wine's browser; the prefix names a recorder as that browser. A port
that is missing
(COM7) gives the failure text and leaves the window idle; COM8 opens, the
demo's target prints its lines, random bytes go to the target and come back
byte for byte, "Close Port" ends the run, and the window closes when asked.

The wine prefix is the test's own: its wine server, and with it wine's
desktop, must start on this display, and is stopped at the end, before the
display goes.

Usage: window_on_wine.py <wine> <wineserver> <demo folder> <report_window.exe>
                         <maker's address> <vendor's address>
Needs xdotool and socat, a display (run it under xvfb-run), and WINEPREFIX.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Places in the window's client area.
LOGO = (66, 55)
BADGE = (778, 55)
HOMEPAGE_LINK = (490, 16)
PORT_LIST = (233, 43)
OPEN_BUTTON = (519, 58)
CLOSE_BUTTON = (627, 58)
HELP_LINES = [
    "This Lanternway utility allows serial traffic from the Embedded USB Tessaro or KESTRA/Voskar "
    "to be sent to ",
    "and from a real or virtual serial port on the PC. Choose the port that you would like to "
    "connect to the Embedded ",
    "Tessaro/KESTRA/Voskar and select Open Serial Port.",
    "",
    "A virtual serial driver, such as \"Eterlogic VSPE\", can create a \"pair\" of virtual serial "
    "ports on the PC which are ",
    "connected together, such as COM7 and COM8. If this Lanternway utility was to direct USB "
    "traffic to ",
    "COM7, another application on the PC can interact with this serial stream of data on COM8. In "
    "this way, any application ",
    "on the PC can use the USB serial port which exists on the Embedded USB Tessaro/KESTRA/Voskar.",
]
TARGET_LINE = re.compile(rb"Lanternway demo target: line \d+\r\n")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from identity import CAPTION as TITLE  # noqa: E402
import black_box  # noqa: E402
from black_box import (Failure, Terminal, link_wine_com_port, run_in_work_folder,  # noqa: E402
                       start_pty_pair, stop_wine, wait_for)


class Window:
    def __init__(self, wine, reporter):
        self.wine = wine
        self.reporter = reporter
        found = wait_for(f'a window titled "{TITLE}"', self._search, timeout=60.0, step=0.2)
        self.id = found

    @staticmethod
    def _search():
        found = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(TITLE) + "$"],
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None

    def controls(self):
        """The controls as (class, enabled, text), in the order of creation."""
        report = subprocess.run([self.wine, self.reporter, TITLE], capture_output=True,
                                text=True, timeout=30)
        rows = []
        for line in report.stdout.splitlines():
            kind, enabled, text = line.rstrip("\r").split("|", 2)
            rows.append((kind, enabled == "1", text))
        return rows

    def state(self):
        """The status line, which commands are enabled, and the selections."""
        rows = self.controls()
        texts = [text for kind, _, text in rows if kind == "Static"]
        buttons = {text: enabled for kind, enabled, text in rows if kind == "Button"}
        lists = [(text, enabled) for kind, enabled, text in rows if kind == "ComboBox"]
        # The status line follows the heading, the link and the four labels.
        return {
            "status": texts[6] if len(texts) > 6 else None,
            "open": buttons.get("Open Serial Port"),
            "close": buttons.get("Close Port"),
            "lists": lists,
        }

    def wait_state(self, what, **expected):
        last = {}

        def matches():
            nonlocal last
            last = self.state()
            return all(last.get(key) == value for key, value in expected.items())

        try:
            wait_for(what, matches, timeout=20.0, step=0.3)
        except Failure:
            raise Failure(f"timed out waiting for {what}; the window shows {last}")
        return last

    def click(self, position):
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(position[0]),
                        str(position[1]), "click", "1"], check=True)

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "100", *keys], check=True)

    def choose_port(self, steps):
        """Opens the port list and moves `steps` entries (negative: up)."""
        self.click(PORT_LIST)
        time.sleep(0.5)
        self.keys(*(["Down"] * steps if steps > 0 else ["Up"] * -steps), "Return")


def start_wine(wine, wineserver):
    """Starts wine's server for WINEPREFIX on this display; returns the
    prefix."""
    return black_box.start_wine(None, wine, wineserver)[0]


def close_window(wine, reporter, program):
    """Asks the window to close; the program must end, with status 0."""
    subprocess.run([wine, reporter, TITLE, "close"], check=True, timeout=30)
    try:
        status = program.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end when its window was closed")
    if status != 0:
        raise Failure(f"the program ended with status {status}")


def run(wine, wineserver, demo, reporter, addresses, work):
    prefix = start_wine(wine, wineserver)
    # wine's browser runs the first program of this list with the address.
    opened = os.path.join(work, "opened")
    recorder = os.path.join(work, "record-address")
    with open(recorder, "w") as script:
        script.write(f'#!/bin/sh\necho "$1" >> "{opened}"\n')
    os.chmod(recorder, 0o755)
    subprocess.run([wine, "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers",
                    "/t", "REG_SZ", "/d", recorder, "/f"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    com8 = os.path.join(prefix, "dosdevices", "com8")
    relay = start_pty_pair(f"{work}/port", f"{work}/terminal")
    program = None
    try:
        link_wine_com_port(prefix, 8, f"{work}/port")
        # Held open for the whole run: the pair ends when its last opener goes.
        terminal = Terminal(f"{work}/terminal", ignore=TARGET_LINE.pattern)
        home = os.path.join(work, "home")
        os.makedirs(home)
        program = subprocess.Popen([wine, os.path.join(demo, "lanternway.exe")], cwd=home)
        window = Window(wine, reporter)
        rng = random.Random(20261217)

        # The client area at its initial size, centred on the screen (the
        # frame, drawn by no window manager here, adds a caption above it).
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window.id], capture_output=True,
            text=True, check=True).stdout.split())
        screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                text=True, check=True).stdout.split()
        x, y, width, height = (int(geometry[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
        if (width, height) != (872, 268):
            raise Failure(f"the client area is {width} x {height}, not 872 x 268")
        centre_x, centre_y = x + width // 2, y + height // 2
        if abs(centre_x - int(screen[0]) // 2) > 1 or abs(centre_y - int(screen[1]) // 2) > 30:
            raise Failure(f"the window at {x}, {y} is not centred on a {screen} screen")

        # Dragged smaller, the window stops at its initial size: the badge at
        # its right edge never slides over the buttons.
        sizes = subprocess.run([wine, reporter, TITLE, "minimum"], capture_output=True,
                               text=True, check=True, timeout=30).stdout.split()
        outer_width, outer_height, least_width, least_height = (int(v) for v in sizes)
        if (least_width, least_height) != (outer_width, outer_height):
            raise Failure(f"the window may be dragged to {least_width} x {least_height}, "
                          f"below its initial {outer_width} x {outer_height}")

        # Every start shows the same idle window.
        window.wait_state("the idle window", status="", open=True, close=False,
                          lists=[("COM8", True), ("115200", True), ("8", True),
                                 ("None", True)])

        # The help text, word for word (trailing spaces and quotes included).
        help_lines = [text for kind, _, text in window.controls() if kind == "ListBox entry"]
        if help_lines != HELP_LINES:
            raise Failure(f"the help text reads {help_lines}")

        # The logo and the link open the maker's page, the badge the vendor's.
        maker, vendor = addresses
        expected = []
        for place, address in ((LOGO, maker), (BADGE, vendor), (HOMEPAGE_LINK, maker)):
            window.click(place)
            expected.append(address)

            def recorded():
                try:
                    with open(opened) as file:
                        return file.read().split()
                except FileNotFoundError:
                    return []

            try:
                wait_for("the web address", lambda: len(recorded()) >= len(expected))
            except Failure:
                raise Failure(f"opened {recorded()}, expected {expected}")
            if recorded() != expected:
                raise Failure(f"opened {recorded()}, expected {expected}")

        # A port that does not exist: the failure text, and still idle.
        window.choose_port(-1)
        window.wait_state("COM7 chosen", lists=[("COM7", True), ("115200", True), ("8", True),
                                                ("None", True)])
        window.click(OPEN_BUTTON)
        window.wait_state("the missing port's failure", status="Failed to Open COM Port.",
                          open=True, close=False)

        # COM8: open, the lists locked, the target's lines on the terminal.
        window.choose_port(1)
        window.wait_state("COM8 chosen", lists=[("COM8", True), ("115200", True), ("8", True),
                                                ("None", True)])
        window.click(OPEN_BUTTON)
        window.wait_state("the open run", status="Open.", open=False, close=True,
                          lists=[("COM8", False), ("115200", False), ("8", False),
                                 ("None", False)])
        terminal.read_until(TARGET_LINE, 20.0)
        terminal.drain()

        # Terminal to target and back: the target echoes.
        for size in (1, 300, 8192):
            sent = rng.randbytes(size)
            got = terminal.exchange(sent, 30.0)
            if got != sent:
                raise Failure(f"{size} random bytes: {len(got)} came back"
                              + ("" if len(got) != len(sent) else ", changed"))

        # "Close Port" ends the run: idle again, and nothing comes back.
        window.click(CLOSE_BUTTON)
        window.wait_state("the closed run", status="", open=True, close=False)
        time.sleep(0.5)
        if terminal.exchange(b"after close", 1.5):
            raise Failure("bytes still came back after Close Port")

        # Asked to close, the window goes and the program ends.
        close_window(wine, reporter, program)
        print("PASS")
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        if os.path.islink(com8):
            os.remove(com8)
        relay.terminate()
        relay.wait()
        stop_wine(wineserver)


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    wine, wineserver = sys.argv[1:3]
    demo = os.path.abspath(sys.argv[3])
    reporter = os.path.abspath(sys.argv[4])

    def body(work):
        run(wine, wineserver, demo, reporter, sys.argv[5:7], work)

    run_in_work_folder(body, say_pass=False)


if __name__ == "__main__":
    main()
