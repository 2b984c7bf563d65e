#!/usr/bin/env python3
"""lanternway.exe from the demo folder under wine at 96 and at 192 DPI: its
manifest asks for the themed controls and for scaling on every monitor, and
names no supported systems (the program reads the Windows version it is
told); the window's client area at 192 DPI is twice that at 96, in pixels of
the display.

Usage: window_dpi_on_wine.py <wine> <wineserver> <demo folder> <report_window.exe>
Needs xdotool, a display (run it under xvfb-run), and WINEPREFIX.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, wait_for  # noqa: E402
from window_on_wine import TITLE, Window, close_window, start_wine, stop_wine  # noqa: E402


HEADING = "USB Serial : Embedded Tessaro or KESTRA/Voskar"
HOMEPAGE_LINK = "Halvern Homepage"


def manifest_of(wine, reporter, program):
    found = subprocess.run([wine, reporter, "--manifest", program], capture_output=True,
                           timeout=60)
    if found.returncode != 0:
        raise Failure(f"no manifest in {program}: {found.stderr.decode(errors='replace')}")
    return found.stdout.decode("utf-8", errors="replace")


def places(wine, reporter):
    """The controls' places in the client area, as {text: (left, top, right,
    bottom)}."""
    report = subprocess.run([wine, reporter, TITLE, "places"], capture_output=True, text=True,
                            timeout=30, check=True)
    found = {}
    for line in report.stdout.splitlines():
        _, left, top, right, bottom, text = line.rstrip("\r").split("|", 5)
        found[text] = (int(left), int(top), int(right), int(bottom))
    return found


def client_size(wine, wineserver, program, reporter, dpi):
    """The window's client area at `dpi`, as the display sees it, and the
    controls' places."""
    stop_wine(wineserver)
    subprocess.run([wine, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                    "/t", "REG_DWORD", "/d", str(dpi), "/f"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    stop_wine(wineserver)
    started = subprocess.Popen([wine, program], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        window = Window(wine, reporter)
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window.id], capture_output=True,
            text=True, check=True).stdout.split())
        controls = places(wine, reporter)
        close_window(wine, reporter, started)
        return (int(geometry["WIDTH"]), int(geometry["HEIGHT"])), controls
    finally:
        if started.poll() is None:
            started.kill()
            started.wait()


def run(wine, wineserver, demo, reporter):
    start_wine(wine, wineserver)
    program = os.path.join(demo, "lanternway.exe")
    try:
        manifest = manifest_of(wine, reporter, program)
        for wanted in ('name="Microsoft.Windows.Common-Controls"', 'version="6.0.0.0"',
                       ">PerMonitorV2</dpiAwareness>", ">true/pm</dpiAware>"):
            if wanted not in manifest:
                raise Failure(f"the manifest lacks {wanted}:\n{manifest}")
        if "<supportedOS" in manifest:
            raise Failure(f"the manifest names supported systems:\n{manifest}")

        normal, normal_places = client_size(wine, wineserver, program, reporter, 96)
        double, double_places = client_size(wine, wineserver, program, reporter, 192)
        if normal != (872, 268):
            raise Failure(f"at 96 DPI the client area is {normal}, not (872, 268)")
        if double != (2 * normal[0], 2 * normal[1]):
            raise Failure(f"at 192 DPI the client area is {double}, not twice {normal}")
        for button in ("Open Serial Port", "Close Port"):
            if double_places[button] != tuple(2 * edge for edge in normal_places[button]):
                raise Failure(f"{button} at 192 DPI is at {double_places[button]}, not twice"
                              f" {normal_places[button]}")
        for scale, found in ((1, normal_places), (2, double_places)):
            heading = found[HEADING]
            link = found[HOMEPAGE_LINK]
            if heading[2] + 8 * scale > link[0]:
                raise Failure(f"at {96 * scale} DPI the heading ends at {heading[2]}, the"
                              f" homepage link starts at {link[0]}")
        print(f"PASS: {normal} at 96 DPI, {double} at 192 DPI")
    finally:
        stop_wine(wineserver)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wine, wineserver = sys.argv[1:3]
    try:
        run(wine, wineserver, os.path.abspath(sys.argv[3]), os.path.abspath(sys.argv[4]))
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
