#!/usr/bin/env python3
"""Lanternway's own port, black-box, as users reach it: the demo on a virtual
display opens COM8, for which no link exists, and prints where its port is;
real terminal programs (picocom, tio, screen, and pyserial) open that path,
see the target's lines and get their typing echoed by the demo's target.

Then: 20 terminals that come and go, none of which gets what the one before
left unread; a second instance refused while the first holds the port; a
killed instance's link replaced by the next; SIGTERM removing the link; the
port without XDG_RUNTIME_DIR; and a linked port (a socat pair's end, linked
as COM7 in the user's port folder) that vanishes and comes back under its link
while the run waits.

Usage: terminals_on_own_port.py <demo folder>
Needs xdotool, socat, picocom, tio, screen and Debian's python3-serial, and a
display (run it under on_own_display.sh).
"""

import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

OPEN_BUTTON = (500, 60)  # "Open Serial Port"
PORT_LIST = (233, 43)  # "to PC Port"
TARGET_LINE = rb"Lanternway demo target: line"
PYSERIAL_PYTHON = "/usr/bin/python3"  # Debian's, where python3-serial is

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from identity import CAPTION as TITLE  # noqa: E402
from black_box import Failure, Terminal, start_pty_pair, wait_for  # noqa: E402


class Demo:
    """One instance of the demo, in a folder of its own without port links."""

    count = 0

    def __init__(self, demo, work, env):
        Demo.count += 1
        self.folder = os.path.join(work, f"demo-{Demo.count}")
        os.makedirs(self.folder)
        for name in ("lanternway", "QVUSBMGR.DLL", "fwrefreshunit.dll", "kitsim-demo.conf"):
            shutil.copy2(os.path.join(demo, name), self.folder)
        self.output_path = os.path.join(self.folder, "output")
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen([os.path.join(self.folder, "lanternway")],
                                            cwd=self.folder, env=env, stdout=output,
                                            stderr=subprocess.STDOUT)
        self.window = wait_for(f"the window of instance {Demo.count}", self._search,
                               timeout=30.0, step=0.2)

    def _search(self):
        if self.process.poll() is not None:
            raise Failure(f"the program ended before its window showed: {self.output()}")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                str(self.process.pid), "--name", "^" + re.escape(TITLE) + "$"],
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None

    def output(self):
        with open(self.output_path, errors="replace") as output:
            return output.read()

    def click(self, position):
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(position[0]),
                        str(position[1]), "click", "1"], check=True)

    def choose_port(self, number):
        self.click(PORT_LIST)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Home"] + ["Down"] * (number - 1) + ["Return"],
                       check=True)
        time.sleep(0.3)

    def open_run(self, timeout=20.0):
        """Clicks "Open Serial Port"; the path it printed for terminals."""
        printed = len(re.findall(r"^Terminal port: ", self.output(), re.MULTILINE))
        self.click(OPEN_BUTTON)
        return wait_for("the program to print its port", lambda: (
            re.findall(r"^Terminal port: (.*)$", self.output(), re.MULTILINE)[printed:] or
            [None])[0], timeout=timeout)

    def end(self, number=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(number)
            try:
                return self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise Failure("the program did not end on SIGTERM")
        return self.process.returncode


class OnPty:
    """A terminal program on a pty of its own, as started from a terminal."""

    def __init__(self, argv, env=None):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True, env=env,
                                        preexec_fn=lambda: __import__("fcntl").ioctl(
                                            0, __import__("termios").TIOCSCTTY, 0))
        os.close(slave)
        self.seen = bytearray()

    def read_until(self, pattern, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.seen):
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise Failure(f"{self.process.args[0]} did not show {pattern!r}; it showed "
                              f"{bytes(self.seen[-300:])!r}")
            if select.select([self.master], [], [], min(left, 0.1))[0]:
                try:
                    self.seen += os.read(self.master, 65536)
                except OSError:
                    pass

    def type(self, text):
        os.write(self.master, text)

    def end(self, keys):
        self.type(keys)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failure(f"{self.process.args[0]} did not end on {keys!r}")
        finally:
            os.close(self.master)


def terminal_programs(path):
    env = dict(os.environ, TERM="xterm")
    programs = [
        ("picocom", ["picocom", "-b", "115200", path], b"\x01\x18"),  # C-a C-x
        ("tio", ["tio", "-b", "115200", path], b"\x14q"),  # C-t q
        ("screen", ["screen", path, "115200"], b"\x01ky"),  # C-a k, y
    ]
    for name, argv, leave in programs:
        program = OnPty(argv, env)
        program.read_until(TARGET_LINE)
        token = f"typed-into-{name}".encode()
        program.type(token)
        program.read_until(re.escape(token))
        program.end(leave)
        print(f"PASS {name}: sees the target's lines and its typing echoed")

    script = ("import serial, sys\n"
              "port = serial.Serial(sys.argv[1], 115200, timeout=0.2)\n"
              "seen = b''\n"
              "while b'Lanternway demo target: line' not in seen:\n"
              "    seen += port.read(256)\n"
              "port.write(b'typed-into-pyserial')\n"
              "while b'typed-into-pyserial' not in seen:\n"
              "    seen += port.read(256)\n"
              "port.close()\n")
    try:
        subprocess.run([PYSERIAL_PYTHON, "-c", script, path], check=True, timeout=30)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        raise Failure(f"pyserial: {error}")
    print("PASS pyserial: sees the target's lines and its typing echoed")


def comes_and_goes(path):
    """Terminals that close with the echo of their typing unread: the next one
    must not get it. Returns the echo's delay after each reopen."""
    delays = []
    for cycle in range(20):
        terminal = Terminal(path)
        started = time.monotonic()
        token = f"<live {cycle}>".encode()
        os.write(terminal.fd, token)
        got = terminal.read_until(re.escape(token), timeout=10.0)
        delays.append(time.monotonic() - started)
        if b"unread" in got:
            raise Failure(f"cycle {cycle}: what the last terminal left came back: {got!r}")
        os.write(terminal.fd, f"<unread {cycle}>".encode())
        terminal.close()  # before the echo is read
        time.sleep(0.05)
    print(f"PASS 20 terminals came and went without a backlog; echo after each open: "
          f"median {statistics.median(delays) * 1000:.0f} ms, "
          f"longest {max(delays) * 1000:.0f} ms")


def echoes(path):
    terminal = Terminal(path)
    os.write(terminal.fd, b"<still there>")
    terminal.read_until(rb"<still there>", timeout=10.0)
    terminal.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    demo = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    link = os.path.join(runtime, "lanternway", "COM8")
    instances = []
    relay = None
    try:
        first = Demo(demo, work, env)
        instances.append(first)
        path = first.open_run()
        if path != link:
            raise Failure(f"the port is at {path}, not at {link}")
        terminal_programs(path)
        comes_and_goes(path)

        second = Demo(demo, work, env)
        instances.append(second)
        second.click(OPEN_BUTTON)
        time.sleep(3)
        if "Terminal port:" in second.output():
            raise Failure(f"a second instance opened the port: {second.output()}")
        echoes(path)
        second.end()
        print("PASS a second instance is refused; the first goes on")

        gone = os.readlink(link)
        first.end(signal.SIGKILL)
        if os.readlink(link) != gone:
            raise Failure("the killed instance's link changed")
        third = Demo(demo, work, env)
        instances.append(third)
        # The new pair may get the number the killed one had: the link must
        # lead to a live pair, whatever its number.
        if third.open_run() != link:
            raise Failure("the next instance did not open the port at its link")
        echoes(link)
        status = third.end(signal.SIGTERM)
        if status != 0 or os.path.lexists(link):
            raise Failure(f"SIGTERM: exit status {status}, link left: {os.path.lexists(link)}")
        print("PASS a killed instance's link is replaced; SIGTERM removes it")

        without = dict(env, TMPDIR=os.path.join(work, "tmp"))
        os.makedirs(without["TMPDIR"])
        del without["XDG_RUNTIME_DIR"]
        fourth = Demo(demo, work, without)
        instances.append(fourth)
        private = os.path.join(without["TMPDIR"], f"lanternway-{os.getuid()}", "COM8")
        if fourth.open_run() != private:
            raise Failure(f"without XDG_RUNTIME_DIR the port is not at {private}")
        echoes(private)
        fourth.end()
        print(f"PASS without XDG_RUNTIME_DIR the port is {private}")

        # A port of the user's: one end of a socat pair, linked as COM7.
        ports = os.path.join(home, ".config", "lanternway")
        os.makedirs(ports)
        pair = (f"{ports}/COM7", f"{work}/far-end")
        relay = start_pty_pair(*pair)
        # socat ends when the far end's terminal closes: it stays open.
        far = Terminal(f"{work}/far-end")
        fifth = Demo(demo, work, env)
        instances.append(fifth)
        fifth.choose_port(7)
        fifth.click(OPEN_BUTTON)
        far.read_until(TARGET_LINE)
        relay.terminate()
        relay.wait()
        far.close()
        time.sleep(2)  # the run waits for its port
        if fifth.process.poll() is not None:
            raise Failure("the program ended when its port went away")
        gone_at = time.monotonic()
        relay = start_pty_pair(*pair)
        far = Terminal(f"{work}/far-end")
        if "Terminal port: " + os.path.join(runtime, "lanternway", "COM7") in fifth.output():
            raise Failure("the run took a port of its own instead of waiting for the link")
        far.read_until(TARGET_LINE, timeout=10.0)
        back_after = time.monotonic() - gone_at
        os.write(far.fd, b"<after the port came back>")
        far.read_until(rb"<after the port came back>", timeout=10.0)
        far.close()
        print(f"PASS a linked port that went away is taken again under its link "
              f"({back_after:.2f} s from the pair's return to the target's next line)")
    except Failure as failure:
        for index, instance in enumerate(instances):
            sys.stderr.write(f"---- instance {index + 1} ----\n{instance.output()}\n")
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        for instance in instances:
            if instance.process.poll() is None:
                instance.process.kill()
                instance.process.wait()
        if relay is not None and relay.poll() is None:
            relay.terminate()
            relay.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
