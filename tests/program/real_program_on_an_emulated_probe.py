#!/usr/bin/env python3
"""The real program folder (the program, the libusb driver library and the
libusb debugger library) against a probe emulated at the USB device-file
level, driven as a user drives it: on a virtual display, through the window's
own buttons, with a terminal on the other end of a pty pair.

The probe starts with a firmware that fails the channel check, so the open
goes through the hardware reset first. Then random bytes go both ways and are
compared byte for byte, the probe is unplugged and plugged in again while the
terminal types, the bytes flow again, and "Close Port" lets go of the probe.

With --replug-line, the run is opened at 1200 baud and the probe is unplugged
and plugged in again: a probe that comes back starts at its firmware's
power-on settings, and must get the run's line again before bytes flow.

With --mute-twin first|second, a mute twin of the probe (same ids, answers
control requests, never a bulk transfer) sits beside it, offered before or
after it: the open must take the probe that answers, and bytes flow.

With --without-permission, the program runs as the user nobody, who finds the
probe but may not open its device node, as on a host without the udev rule:
"Open Serial Port" must end in a message (the kit library's line on standard
error too) and leave the probe untouched.

Usage: real_program_on_an_emulated_probe.py <program folder> <emulated probe> [design]
           [--mute-twin first|second | --replug-line | --without-permission]
Needs xdotool, socat and umockdev-wrapper, and a display (run it under xvfb-run).
"""

import contextlib
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPEN_BUTTON = (500, 60)  # "Open Serial Port" in the window
CLOSE_BUTTON = (627, 58)  # "Close Port"
BAUD_LIST = (225, 68)  # the baud list

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from identity import CAPTION as TITLE  # noqa: E402
from black_box import Failure, Terminal, start_pty_pair, wait_for, run_in_work_folder  # noqa: E402


class Probe:
    """The emulated probe's launcher, running the program as its child."""

    def __init__(self, launcher, design, program, work, as_nobody=False):
        self.control = os.path.join(work, "probe-control")
        self.log_path = os.path.join(work, "probe.log")
        self.output_path = os.path.join(work, "program.out")
        options, run = [], [program]
        if as_nobody:
            options = ["--admit-others"]
            run = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "env", "-u", "XDG_RUNTIME_DIR", f"HOME={work}/home", program]
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen(
                ["umockdev-wrapper", launcher, "--design", design, "--control", self.control,
                 "--log", self.log_path, *options, "--", *run],
                cwd=os.path.join(work, "home"), start_new_session=True,
                stdout=output if as_nobody else None, stderr=output if as_nobody else None)
        wait_for("the probe's control channel", lambda: os.path.exists(self.control))

    def command(self, line):
        with open(self.control, "w") as control:
            control.write(line + "\n")

    def log(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def output(self):
        try:
            with open(self.output_path, errors="replace") as output:
                return output.read()
        except FileNotFoundError:
            return ""

    def wait_logged(self, pattern, after=0, timeout=30.0):
        return wait_for(f"the probe's log to show /{pattern}/",
                        lambda: re.search(pattern, self.log()[after:], re.MULTILINE),
                        timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise Failure("the probe's launcher did not end on SIGTERM")
        return self.process.returncode


def click(window, position):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(position[0]),
                    str(position[1]), "click", "1"], check=True)


def find_window(title=TITLE):
    def search():
        # Only once it is mapped: a click on a window not shown yet is lost.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^" + re.escape(title) + "$"],
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None
    return wait_for(f'a window titled "{title}"', search, timeout=30.0, step=0.2)


def compare(what, sent, got):
    if got == sent:
        return
    for index, (a, b) in enumerate(zip(sent, got)):
        if a != b:
            raise Failure(f"{what}: byte {index} differs (sent {a:#04x}, got {b:#04x}); "
                          f"{len(got)} of {len(sent)} bytes came back")
    raise Failure(f"{what}: {len(got)} of {len(sent)} bytes came back")


@contextlib.contextmanager
def installed_beside_probe(program_folder, launcher, design, work, show_log=True,
                           as_nobody=False):
    """The program installed in a folder of its own, whose COM8 is one end of a
    pty pair, started beside the emulated probe (as the user nobody, with
    `as_nobody`): yields the pair's other end, the probe and the window. With
    `show_log` the probe's log goes to standard error at the end, whatever
    happened."""
    folder = os.path.join(work, "opt", "lanternway")
    os.makedirs(folder)
    os.makedirs(os.path.join(work, "home"))
    if as_nobody:
        os.chmod(work, 0o755)
        os.chmod(os.path.join(work, "home"), 0o777)
    for name in ("lanternway", "WDAPI900.DLL", "fwrefreshunit.dll"):
        shutil.copy2(os.path.join(program_folder, name), folder)
    relay = start_pty_pair(f"{folder}/COM8", f"{work}/terminal")
    probe = None
    try:
        terminal = Terminal(f"{work}/terminal")
        probe = Probe(launcher, design, os.path.join(folder, "lanternway"), work, as_nobody)
        yield terminal, probe, find_window()
    finally:
        if probe is not None:
            probe.stop()
            if show_log:
                sys.stderr.write("---- emulated probe log ----\n" + probe.log())
                if as_nobody:
                    sys.stderr.write("---- the program's output ----\n" + probe.output())
        relay.terminate()
        relay.wait()


def run_beside_twin(program_folder, launcher, design, work, order):
    with installed_beside_probe(program_folder, launcher, design, work) as (terminal, probe,
                                                                             window):
        if order == "first":
            probe.command("unplug")
            probe.command("twin plug")
            probe.command("plug")
        else:
            probe.command("twin plug")
        probe.wait_logged(r"^usb-probe: mute twin .* plugged in")
        probe.command("lines off")
        time.sleep(0.5)
        click(window, OPEN_BUTTON)
        sent = random.Random(20261218).randbytes(4096)
        compare(f"terminal -> target -> terminal, twin {order}", sent,
                terminal.exchange(sent, 60.0))
        if re.search(r"^usb-probe: port reset", probe.log(), re.MULTILINE):
            raise Failure("a board was reset although one answered")
        print(f"PASS ({design}, mute twin {order})")


def run_replug_line(program_folder, launcher, design, work):
    with installed_beside_probe(program_folder, launcher, design, work) as (terminal, probe,
                                                                             window):
        probe.command("lines off")
        time.sleep(0.5)
        click(window, BAUD_LIST)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Home", "Return"], check=True)
        time.sleep(0.3)
        click(window, OPEN_BUTTON)
        line = probe.wait_logged(r"^usb-probe: SetLine: (.*)$").group(1)
        if " 1200 baud," not in line:
            raise Failure(f"the run was not opened at 1200 baud: {line}")
        sent = random.Random(20261219).randbytes(24)
        compare("before the unplug", sent, terminal.exchange(sent, 30.0))

        # Nothing is typed after the re-plug: the line must come back by itself,
        # as the target may talk first.
        mark = len(probe.log())
        probe.command("unplug")
        probe.wait_logged(r"^usb-probe: unplugged", mark)
        probe.command("plug")
        probe.wait_logged(r"^usb-probe: .* plugged in at", mark)
        again = probe.wait_logged(r"^usb-probe: SetLine: (.*)$", mark).group(1)
        if again != line:
            raise Failure(f"the probe came back at {again}, not at the run's {line}")
        sent = random.Random(20261220).randbytes(24)
        compare("after the probe came back", sent, terminal.exchange(sent, 30.0))
        print(f"PASS ({design}, line kept across a re-plug)")


def run_without_permission(program_folder, launcher, design, work):
    with installed_beside_probe(program_folder, launcher, design, work,
                                as_nobody=True) as (terminal, probe, window):
        refused = r"^lanternway: no permission to open USB device 001/002 \(1357:0504\); " \
                  r"install the udev rule 60-lanternway.rules"
        for attempt in (1, 2):
            click(window, OPEN_BUTTON)
            # The message box carries the program's name; its text is checked
            # in-process, on the simulated kit.
            message = find_window("lanternway")
            wait_for("the kit library's line naming the device it may not open",
                     lambda: re.search(refused, probe.output(), re.MULTILINE), timeout=15.0)
            subprocess.run(["xdotool", "windowfocus", "--sync", message, "key", "Return"],
                           check=True)
            wait_for("the message to close", lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^lanternway$"],
                capture_output=True).returncode != 0, timeout=15.0)
        if re.search(r"^usb-probe: interface claimed", probe.log(), re.MULTILINE):
            raise Failure("the probe was used although the user may not open it")
        if probe.process.poll() is not None:
            raise Failure(f"the program ended (status {probe.process.returncode})")
        print(f"PASS ({design}, without permission)")


def run(program_folder, launcher, design, work):
    with installed_beside_probe(program_folder, launcher, design, work) as (terminal, probe,
                                                                             window):
        rng = random.Random(20261217)

        # A maker's probe whose firmware lacks the channel is reset by the
        # open, which then carries on without asking again.
        if design == "maker":
            probe.command("status 0xA2")
        probe.command("lines off")
        time.sleep(0.5)
        click(window, OPEN_BUTTON)
        if design == "maker":
            probe.wait_logged(r"^usb-probe: port reset")
        probe.wait_logged(r"^usb-probe: SetLine: .* bytes/s")

        # Terminal to target and back: the target echoes.
        sent = rng.randbytes(8192)
        compare("terminal -> target -> terminal", sent, terminal.exchange(sent, 30.0))

        # Target to terminal alone: the target sends a file of its own.
        from_target = rng.randbytes(8192)
        with open(os.path.join(work, "from-target"), "wb") as file:
            file.write(from_target)
        probe.command("echo off")
        probe.command(f"send {work}/from-target")
        got = bytearray()
        deadline = time.monotonic() + 30.0
        while len(got) < len(from_target) and time.monotonic() < deadline:
            ready, _, _ = select.select([terminal.fd], [], [], 0.1)
            if ready:
                got += os.read(terminal.fd, 65536)
        compare("target -> terminal", from_target, bytes(got))
        probe.command("echo on")

        # Unplugged while the terminal types, then plugged in again: what was
        # typed meanwhile is lost, and then the bytes flow again.
        mark = len(probe.log())
        probe.command("unplug")
        terminal.exchange(rng.randbytes(2048), 3.0)
        probe.wait_logged(r"^usb-probe: unplugged", mark)
        probe.command("plug")
        probe.wait_logged(r"^usb-probe: .* plugged in at", mark)
        probe.wait_logged(r"^usb-probe: interface claimed: 1$", mark)
        probe.wait_logged(r"^usb-probe: SetLine: ", mark)
        time.sleep(1.0)
        terminal.drain(0.5)
        sent = rng.randbytes(8192)
        compare("after the probe came back", sent, terminal.exchange(sent, 30.0))

        # A pipe that halts (its transfers end with a stall) has its halt
        # cleared by the program, and the bytes flow on, in either direction.
        for direction in ("in", "out"):
            mark = len(probe.log())
            probe.command(f"halt {direction}")
            probe.wait_logged(rf"^usb-probe: the {direction} pipe halts", mark)
            sent = rng.randbytes(2048)
            compare(f"after the {direction} pipe halted", sent, terminal.exchange(sent, 30.0))

        # "Close Port" lets go of the probe: its interface is released and
        # nothing typed reaches the target any more.
        mark = len(probe.log())
        click(window, CLOSE_BUTTON)
        probe.wait_logged(r"^usb-probe: interface released: 1$", mark)
        if terminal.exchange(b"after close", 1.5):
            raise Failure("bytes still came back after Close Port")
        if probe.process.poll() is not None:
            raise Failure(f"the program ended (status {probe.process.returncode})")
        print(f"PASS ({design})")


def main():
    args = sys.argv[1:]
    twin = None
    replug_line = "--replug-line" in args
    if replug_line:
        args.remove("--replug-line")
    without_permission = "--without-permission" in args
    if without_permission:
        args.remove("--without-permission")
    if "--mute-twin" in args:
        at = args.index("--mute-twin")
        twin = args[at + 1] if at + 1 < len(args) else None
        del args[at:at + 2]
        if twin not in ("first", "second"):
            sys.exit(__doc__)
    if len(args) not in (2, 3):
        sys.exit(__doc__)
    program_folder = os.path.abspath(args[0])
    launcher = os.path.abspath(args[1])
    design = args[2] if len(args) == 3 else "maker"

    def body(work):
        if replug_line:
            run_replug_line(program_folder, launcher, design, work)
        elif without_permission:
            if os.geteuid() != 0:
                print("SKIP: only root can run the program as another user")
                sys.exit(77)
            run_without_permission(program_folder, launcher, design, work)
        elif twin:
            run_beside_twin(program_folder, launcher, design, work, twin)
        else:
            run(program_folder, launcher, design, work)

    run_in_work_folder(body, say_pass=False)


if __name__ == "__main__":
    main()
