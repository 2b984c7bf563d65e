#!/usr/bin/env python3
"""lanternway-bridge's --log, --list and --wait, black-box.

From the demo folder, on the simulated probe:
- --log FILE: the demo target's lines and the typing echoed are in the file,
  stamped and in hex where unprintable; a file that cannot be opened ends the
  program with status 2 before any driver is opened;
- --list: the probe with its design, ids and serial, and that it can be
  opened, without a frame written to it; without a probe, "No probe found.";
- --wait without a probe waits, and SIGTERM ends the wait with status 0.

From the program folder, beside the emulated USB probe (umockdev), when given:
- --list sees the probe with its serial and leaves it untouched; beside
  another bridge's run it says another program holds it, and the run goes on;
  run as the user nobody, who may not open its device node, it says so and names the
  udev rule (needs root, skipped otherwise);
- --wait with the probe unplugged says "Waiting for the probe..." and the
  failure once, opens once the probe is plugged in, and then the typing comes
  back; SIGTERM ends it with status 0.

Usage: bridge_list_log_wait.py <demo folder> [<program folder> <emulated probe>]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, Terminal, read_text, run_in_work_folder, wait_for  # noqa: E402
from headless_bridge import PROBE_FAILED, TARGET_LINE, Bridge  # noqa: E402

NO_PERMISSION = ("Tessaro USB is plugged in, but this user may not open it. Install the udev "
                 "rule 60-lanternway.rules")
HELD = "Tessaro USB is plugged in, but another program holds it."
LOG_LINE = re.compile(r"^ *(\d+)\.(\d{3}) ms  (target>PC|PC>target)  (.*)$")


def logged(path):
    """What the log holds, each direction's bytes joined: {direction: bytes}.
    Every line must have the log's shape, and the times must not go back."""
    joined = {"target>PC": bytearray(), "PC>target": bytearray()}
    last = -1
    for line in read_text(path).splitlines():
        match = LOG_LINE.match(line)
        if not match:
            raise Failure(f"a line of the log is not a chunk's: {line!r}")
        stamp = int(match.group(1)) * 1000 + int(match.group(2))
        if stamp < last:
            raise Failure(f"the log's time went back at {line!r}")
        last = stamp
        text = match.group(4)
        if re.search(r"[^\x20-\x7e]", text):
            raise Failure(f"a raw byte in the log: {line!r}")
        # Undo the escapes: \\ is a backslash, \xHH a byte.
        joined[match.group(3)] += re.sub(
            rb"\\(\\|x([0-9a-f]{2}))",
            lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(2), 16)]),
            text.encode())
    return joined


def own_terminal(bridge):
    def terminal_port():
        return next((line.split(": ", 1)[1] for line in read_text(bridge.stdout).splitlines()
                     if line.startswith("Terminal port: ")), None)
    return wait_for("the line \"Terminal port:\"", terminal_port)


def run_log(demo, work):
    log = os.path.join(work, "run.log")
    with open(log, "w") as earlier:
        earlier.write("")
    bridge = Bridge(demo, work, ["--log", log])
    try:
        path = own_terminal(bridge)
        bridge.wait_open()
        terminal = Terminal(path, ignore=TARGET_LINE)
        terminal.read_until(TARGET_LINE)
        typed = b"typed with a tab\t and a backslash \\ for the log\n"
        if terminal.exchange(typed, timeout=10.0) != typed:
            raise Failure("--log: the typing did not come back")
        wait_for("the typing in the log, both ways",
                 lambda: typed in logged(log)["PC>target"] and typed in logged(log)["target>PC"])
        if not re.search(TARGET_LINE, bytes(logged(log)["target>PC"])):
            raise Failure(f"--log: no target line in the log: {read_text(log)[:500]!r}")
        terminal.close()
        bridge.process.send_signal(signal.SIGTERM)
        if bridge.wait("SIGTERM") != 0:
            raise Failure(f"--log: SIGTERM gave {bridge.process.returncode}; {bridge.output()}")
        print("--log: the target's lines and the typing in the log, both ways")
    finally:
        bridge.kill()

    bridge = Bridge(demo, work, ["--log", os.path.join(work, "no-such-folder", "run.log")])
    try:
        status = bridge.wait("--log into a missing folder")
        if status != 2 or "--log" not in read_text(bridge.stderr):
            raise Failure(f"--log into a missing folder: status {status}; {bridge.output()}")
        if read_text(bridge.journal):
            raise Failure(f"--log into a missing folder: a driver was opened: "
                          f"{read_text(bridge.journal)!r}")
        print("--log into a missing folder: status 2, nothing opened")
    finally:
        bridge.kill()


def list_demo(demo, work):
    bridge = Bridge(demo, work, ["--list"])
    try:
        status = bridge.wait("--list")
        listed = read_text(bridge.stdout)
        if status != 0 or listed != "Tessaro  1357:0504  serial LW0504A1  can be opened\n":
            raise Failure(f"--list: status {status}; {bridge.output()}")
        frames = [line for line in read_text(bridge.journal).splitlines() if line.startswith("frame")]
        if frames:
            raise Failure(f"--list wrote frames to the probe: {frames}")
        print(f"--list: {listed.strip()!r}, no frame written")
    finally:
        bridge.kill()
    bridge = Bridge(demo, work, ["--list"], probe=False)
    try:
        status = bridge.wait("--list without a probe")
        if status != 0 or read_text(bridge.stdout) != "No probe found.\n":
            raise Failure(f"--list without a probe: status {status}; {bridge.output()}")
        print("--list without a probe: \"No probe found.\"")
    finally:
        bridge.kill()


def wait_ended(demo, work):
    bridge = Bridge(demo, work, ["--wait"], probe=False)
    try:
        wait_for("\"Waiting for the probe...\"",
                 lambda: "Waiting for the probe..." in bridge.status_lines(), 30)
        bridge.process.send_signal(signal.SIGTERM)
        status = bridge.wait("SIGTERM while waiting")
        if status != 0 or bridge.status_lines().count(PROBE_FAILED) != 1:
            raise Failure(f"SIGTERM while waiting: status {status}; {bridge.output()}")
        print("--wait without a probe: the failure said once, SIGTERM gave 0")
    finally:
        bridge.kill()


class Emulated:
    """A program of the program folder run beside the emulated probe."""

    count = 0

    def __init__(self, program_folder, launcher, work, arguments, as_nobody=False, before=None,
                 script=None):
        Emulated.count += 1
        self.work = os.path.join(work, f"emulated-{Emulated.count}")
        folder = os.path.join(self.work, "opt")
        os.makedirs(folder)
        for name in ("lanternway-bridge", "WDAPI900.DLL", "fwrefreshunit.dll"):
            shutil.copy2(os.path.join(program_folder, name), folder)
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.control = os.path.join(self.work, "probe-control")
        self.log_path = os.path.join(self.work, "probe.log")
        self.stdout = os.path.join(self.work, "stdout")
        self.stderr = os.path.join(self.work, "stderr")
        options = []
        run = [os.path.join(folder, "lanternway-bridge"), *arguments]
        if script:
            # The program's path is the script's $1.
            run = ["sh", "-c", script, "sh", run[0]]
        if before:
            # The probe's commands before the program starts, each once the
            # probe's log shows it done.
            run = ["sh", "-c", before + ' && exec "$@"', "sh", *run]
        if as_nobody:
            os.chmod(work, 0o755)
            os.chmod(self.work, 0o755)
            options = ["--admit-others"]
            run = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *run]
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen(
                ["umockdev-wrapper", launcher, "--design", "maker", "--control", self.control,
                 "--log", self.log_path, *options, "--", *run],
                cwd=self.work, env=env, stdout=out, stderr=err, start_new_session=True)
        wait_for("the probe's control channel", lambda: os.path.exists(self.control))

    def command(self, line):
        with open(self.control, "w") as control:
            control.write(line + "\n")

    def output(self):
        return (f"stdout: {read_text(self.stdout)!r}; stderr: {read_text(self.stderr)!r}; "
                f"probe log: {read_text(self.log_path)!r}")

    def wait(self, what, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the program did not end; {self.output()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def list_emulated(program_folder, launcher, work):
    probe = Emulated(program_folder, launcher, work, ["--list"])
    try:
        status = probe.wait("--list")
        listed = read_text(probe.stdout)
        if status != 0 or listed != "Tessaro  1357:0504  serial LW0504A1  can be opened\n":
            raise Failure(f"--list: status {status}; {probe.output()}")
        if re.search(r"^usb-probe: (SetLine|Stop|port reset|OUT)", read_text(probe.log_path),
                     re.MULTILINE):
            raise Failure(f"--list used the probe: {probe.output()}")
        print(f"--list beside the emulated probe: {listed.strip()!r}, the probe untouched")
    finally:
        probe.stop()

    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("--list without permission: skipped (needs root and setpriv)")
        return
    probe = Emulated(program_folder, launcher, work, ["--list"], as_nobody=True)
    try:
        status = probe.wait("--list as nobody")
        lines = read_text(probe.stdout).splitlines()
        if (status != 0 or len(lines) != 2
                or lines[0] != "Tessaro  1357:0504  serial unknown  cannot be opened"
                or not lines[1].startswith("    " + NO_PERMISSION)):
            raise Failure(f"--list as nobody: status {status}; {probe.output()}")
        if re.search(r"^usb-probe: interface claimed", read_text(probe.log_path), re.MULTILINE):
            raise Failure(f"--list as nobody claimed the probe: {probe.output()}")
        print("--list without permission on the device: the udev rule named")
    finally:
        probe.stop()


def list_beside_a_run(program_folder, launcher, work):
    # A run of another bridge on the probe, then a list beside it.
    script = ('"$1" > run.out 2> run.err & '
              'until [ -e go ]; do sleep 0.1; done; '
              '"$1" --list > list.out 2> list.err; echo "listed $?" >> list.out; wait')
    probe = Emulated(program_folder, launcher, work, [], script=script)
    try:
        wait_for("the run's \"Open.\"",
                 lambda: "Open." in read_text(os.path.join(probe.work, "run.err")).splitlines(), 60)
        mark = len(read_text(probe.log_path))
        open(os.path.join(probe.work, "go"), "w").close()
        listed = os.path.join(probe.work, "list.out")
        wait_for("the list", lambda: "listed " in read_text(listed), 60)
        lines = read_text(listed).splitlines()
        if (lines[:1] != ["Tessaro  1357:0504  serial LW0504A1  cannot be opened"]
                or not lines[1].startswith("    " + HELD) or lines[-1] != "listed 0"):
            raise Failure(f"--list beside a run: {lines}; {probe.output()}")
        # The run goes on: the probe saw nothing of the list, and the typing
        # comes back.
        path = wait_for("the run's terminal port", lambda: next(
            (line.split(": ", 1)[1] for line in read_text(os.path.join(probe.work, "run.out"))
             .splitlines() if line.startswith("Terminal port: ")), None))
        terminal = Terminal(path, ignore=TARGET_LINE)
        typed = b"typed while another program listed the probe\n"
        echoed = terminal.exchange(typed, timeout=15.0)
        terminal.close()
        if echoed != typed:
            raise Failure(f"--list beside a run: the run's typing came back as {echoed!r}")
        if re.search(r"^usb-probe: (SetLine|port reset|interface|unplugged)",
                     read_text(probe.log_path)[mark:], re.MULTILINE):
            raise Failure(f"--list beside a run disturbed it: {probe.output()}")
        print("--list beside another program's run: held, and the run went on")
    finally:
        probe.stop()


def wait_emulated(program_folder, launcher, work):
    # Unplugged before the bridge starts: the control channel is the probe's
    # own, named in the program's environment.
    before = ('echo unplug > "$LANTERNWAY_USB_PROBE_CONTROL" && '
              'until grep -q "^usb-probe: unplugged" probe.log; do sleep 0.1; done')
    probe = Emulated(program_folder, launcher, work, ["--wait"], before=before)
    try:
        wait_for("\"Waiting for the probe...\"",
                 lambda: "Waiting for the probe..." in read_text(probe.stderr).splitlines(), 30)
        # Let it try a few times (each try takes a second or more); what it
        # says must not grow with them.
        time.sleep(4)
        if probe.process.poll() is not None:
            raise Failure(f"--wait ended without a probe: {probe.output()}")
        probe.command("plug")
        wait_for("\"Open.\"", lambda: "Open." in read_text(probe.stderr).splitlines(), 60)
        said = read_text(probe.stderr).splitlines()
        for once in ("Waiting for the probe...", PROBE_FAILED, "Attempting to open port ..."):
            if said.count(once) != 1:
                raise Failure(f"--wait said {once!r} {said.count(once)} times: {said}")
        path = wait_for("the terminal port", lambda: next(
            (line.split(": ", 1)[1] for line in read_text(probe.stdout).splitlines()
             if line.startswith("Terminal port: ")), None))
        terminal = Terminal(path, ignore=TARGET_LINE)
        typed = b"typed once the probe came\n"
        echoed = terminal.exchange(typed, timeout=15.0)
        terminal.close()
        if echoed != typed:
            raise Failure(f"--wait: the typing came back as {echoed!r}")
        probe.process.send_signal(signal.SIGTERM)
        if probe.wait("SIGTERM", 30) != 0:
            raise Failure(f"--wait: SIGTERM gave {probe.process.returncode}; {probe.output()}")
        print("--wait: the failure said once, opened once the probe came, echo through it")
    finally:
        probe.stop()


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    demo = os.path.abspath(sys.argv[1])

    def body(work):
        run_log(demo, work)
        list_demo(demo, work)
        wait_ended(demo, work)
        if len(sys.argv) == 4:
            program_folder, launcher = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
            list_emulated(program_folder, launcher, work)
            list_beside_a_run(program_folder, launcher, work)
            wait_emulated(program_folder, launcher, work)

    run_in_work_folder(body)


if __name__ == "__main__":
    main()
