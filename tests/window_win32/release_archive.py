#!/usr/bin/env python3
"""The Windows release archive as a user gets it: made by CPack from the
Windows build, unpacked into a folder of the user's choosing, and started
under wine on a virtual display.

The archive holds the program and the headless bridge, the libusb driver and
debugger libraries under the names the programs load them by, and the WinUSB
text, and nothing else.
Each program file stands alone: it imports only DLLs that Windows itself
provides (those in the prefix's system folder). Started from the unpacked
folder, with another working folder, the program finds its libraries: without
a probe (wine has no USB devices) "Open Serial Port" gives the probe's failure
text, and the window closes when asked; the headless bridge, a console
program, prints the same text and exits with status 3.

Usage: release_archive.py <cpack> <build folder> <objdump> <wine> <wineserver>
                          <report_window.exe>
Needs xdotool, a display (run it under xvfb-run), and WINEPREFIX.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_on_wine import (  # noqa: E402
    OPEN_BUTTON, Failure, Window, close_window, start_wine, stop_wine)
from black_box import run_in_work_folder  # noqa: E402  (on the path window_on_wine set)
from identity import VERSION  # noqa: E402

ARCHIVE = "lanternway-windows-x64.zip"
CONTENTS = {"lanternway.exe", "lanternway-bridge.exe", "WDAPI900.DLL", "fwrefreshunit.dll",
            "WINUSB.txt"}
NO_PROBE = "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable."


def make_archive(cpack, build, work):
    output = os.path.join(work, "package")
    made = subprocess.run([cpack, "--config", os.path.join(build, "CPackConfig.cmake"),
                           "-B", output], capture_output=True, text=True)
    if made.returncode != 0:
        raise Failure(f"cpack failed:\n{made.stdout}{made.stderr}")
    return os.path.join(output, ARCHIVE)


def check_contents(archive, folder):
    with zipfile.ZipFile(archive) as contents:
        names = set(contents.namelist())
        if names != CONTENTS:
            raise Failure(f"the archive holds {sorted(names)}, not {sorted(CONTENTS)}")
        contents.extractall(folder)
    with open(os.path.join(folder, "WINUSB.txt"), "rb") as text:
        winusb = text.read()
    if re.search(rb"(?<!\r)\n", winusb):
        raise Failure("WINUSB.txt has line ends without CR")
    for probe in (b"1357:0504", b"15A2:0042", b"15A2:0058"):
        if probe not in winusb:
            raise Failure(f"WINUSB.txt does not name the probe {probe.decode()}")


def check_imports(objdump, folder, system):
    provided = {name.lower() for name in os.listdir(system)}
    for name in sorted(CONTENTS - {"WINUSB.txt"}):
        dump = subprocess.run([objdump, "-p", os.path.join(folder, name)], capture_output=True,
                              text=True, check=True).stdout
        imports = re.findall(r"DLL Name: (\S+)", dump)
        if not imports:
            raise Failure(f"{name}: no imports read")
        missing = [dll for dll in imports if dll.lower() not in provided]
        if missing:
            raise Failure(f"{name} imports {missing}, which Windows does not provide")


def check_subsystems(objdump, folder):
    """The window is a GUI program; the bridge a console program, so that it
    has the console's output and its Ctrl-C."""
    for name, subsystem in (("lanternway.exe", "Windows GUI"),
                            ("lanternway-bridge.exe", "Windows CUI")):
        dump = subprocess.run([objdump, "-p", os.path.join(folder, name)], capture_output=True,
                              text=True, check=True).stdout
        found = re.search(r"^Subsystem\s+\S+\s+\((.*)\)", dump, re.MULTILINE)
        if found is None or found.group(1) != subsystem:
            raise Failure(f"{name} is built for {found and found.group(1)}, not {subsystem}")


def run(cpack, build, objdump, wine, wineserver, reporter, work):
    prefix = start_wine(wine, wineserver)
    program = None
    try:
        archive = make_archive(cpack, build, work)
        folder = os.path.join(work, "Downloads", f"Lanternway {VERSION}")
        check_contents(archive, folder)
        check_imports(objdump, folder, os.path.join(prefix, "drive_c", "windows", "system32"))
        check_subsystems(objdump, folder)

        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        program = subprocess.Popen([wine, os.path.join(folder, "lanternway.exe")], cwd=elsewhere)
        window = Window(wine, reporter)
        window.wait_state("the idle window", status="", open=True, close=False)
        window.click(OPEN_BUTTON)
        window.wait_state("the missing probe's failure", status=NO_PROBE, open=True, close=False)

        close_window(wine, reporter, program)

        bridge = subprocess.run([wine, os.path.join(folder, "lanternway-bridge.exe")],
                                cwd=elsewhere, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=120)
        said = [line.rstrip("\r") for line in bridge.stderr.splitlines()]
        if bridge.returncode != 3 or NO_PROBE not in said:
            raise Failure(f"the bridge without a probe: exit status {bridge.returncode}, "
                          f"stderr {bridge.stderr!r}")
        print("PASS")
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        stop_wine(wineserver)


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    cpack, build, objdump, wine, wineserver, reporter = sys.argv[1:7]

    def body(work):
        run(cpack, os.path.abspath(build), objdump, wine, wineserver, os.path.abspath(reporter),
            work)

    run_in_work_folder(body, say_pass=False)


if __name__ == "__main__":
    main()
