#!/usr/bin/env python3
"""The program measured from outside, the way a user runs it: the real program
on a probe emulated at the USB device-file level, the demo program on its
simulated probe, and socat relaying to an echo as the floor. Each echoes what
the terminal sends (the probes' targets do; for socat a small echo stands at
the far end), so every figure is a round trip through the whole path.

Prints one table: added round-trip latency, echo throughput, idle CPU with a
run open (the program alone, the emulated probe, the demo process as a whole)
beside the bare Qt 1 ms timer, and peak memory.

With --windows, the Windows build's demo (lanternway.exe under wine, its
prefix's COM8 the pty) takes the place of the real program, beside the Linux
demo and socat, and the Windows data pump's clock is measured on its own
(tick_rate.exe).

With --tcp, the headless lanternway-bridge instead: its TCP listener (the
client's socket as the terminal) beside its own port (a pty), on the emulated
USB probe and on the simulated one, with socat's TCP relay to a pty echo and
socat's pty relay measured in the same run. No display needed.

Usage: bench_black_box.py <build folder> [--quick] [--tcp | --windows <Windows build folder>]
Needs a display (tools/bench --usb runs it under xvfb-run), xdotool, socat and
umockdev-wrapper; with --windows, wine instead of umockdev-wrapper.
"""

import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty

TITLE = "Tessaro/KESTRA/Voskar Lanternway v2.01"
OPEN_BUTTON = (500, 60)
TICKS = os.sysconf("SC_CLK_TCK")
# 115200 baud on the maker's 30 MHz clock is divisor 16: 117187 baud, 8N1.
LINE_BYTES_PER_SECOND = 30_000_000 // 16 // 16 // 10


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Rig:
    """One path under test: a terminal fd whose bytes come back echoed."""

    name = ""
    line_paced = True  # a UART at the line rate sits in the path
    in_flight = None  # the most bytes sent and not yet back, when bounded

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.processes = []
        self.terminal = None

    def spawn(self, argv, **options):
        process = subprocess.Popen(argv, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def pty_pair(self, com_end, options=()):
        self.spawn(["socat", *options, f"pty,raw,echo=0,link={com_end}",
                    f"pty,raw,echo=0,link={self.work}/terminal"])
        wait_for("the pty pair",
                 lambda: os.path.exists(f"{self.work}/terminal") and os.path.exists(com_end))
        self.terminal = os.open(f"{self.work}/terminal", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.terminal)

    def open_run(self):
        found = wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^" + re.escape(TITLE) + "$"],
            capture_output=True, text=True).stdout.split())
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", "--window", found[0], str(OPEN_BUTTON[0]),
                        str(OPEN_BUTTON[1]), "click", "1"], check=True)
        # The open is done when the target's echo comes back.
        def echoed():
            os.write(self.terminal, b"?")
            ready, _, _ = select.select([self.terminal], [], [], 0.5)
            return ready and b"?" in os.read(self.terminal, 4096)
        wait_for("the run to open", echoed, timeout=60.0)
        drain(self.terminal)

    def measured(self):
        """(label, pid) of the processes whose CPU and memory are reported."""
        return []

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()


class UsbProbeRig(Rig):
    name = "real program, emulated USB probe"

    def start(self):
        folder = os.path.join(self.work, "program")
        os.makedirs(folder)
        for name in ("lanternway", "WDAPI900.DLL", "fwrefreshunit.dll"):
            shutil.copy2(os.path.join(self.build, "program", name), folder)
        self.pty_pair(f"{folder}/COM8")
        control = os.path.join(self.work, "probe-control")
        self.launcher = self.spawn(
            ["umockdev-wrapper", find_probe_launcher(self.build), "--control", control, "--log",
             os.path.join(self.work, "probe.log"), "--", os.path.join(folder, "lanternway")])
        wait_for("the probe's control channel", lambda: os.path.exists(control))
        with open(control, "w") as channel:
            channel.write("lines off\n")
        self.open_run()

    def measured(self):
        program = child_named(self.launcher.pid, "lanternway")
        return [("program", program), ("emulated probe", self.launcher.pid)]


class DemoRig(Rig):
    name = "demo program, simulated probe"

    def start(self):
        folder = os.path.join(self.work, "demo")
        shutil.copytree(os.path.join(self.build, "demo"), folder)
        self.pty_pair(f"{folder}/COM8")
        self.program = self.spawn([os.path.join(folder, "lanternway")])
        self.open_run()

    def measured(self):
        return [("demo process", self.program.pid)]


class DemoUnderPreloadRig(DemoRig):
    """The demo under umockdev's preload, which wraps the program's file calls
    (each pump tick makes several): the preload's own share of the real
    program's figures."""

    name = "demo program under umockdev's preload"

    def spawn(self, argv, **options):
        if argv and argv[0].endswith("lanternway"):
            argv = ["umockdev-wrapper"] + argv
        return super().spawn(argv, **options)  # the wrapper execs the program: one pid


class WindowsDemoRig(Rig):
    """lanternway.exe from the Windows build's demo folder under wine, in a
    prefix of its own whose server starts on this display."""

    name = "Windows demo under wine, simulated probe"
    windows_build = None

    def wine(self, *argv, **options):
        return subprocess.run(["wine", *argv], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, **options)

    def start(self):
        self.prefix = os.path.join(self.windows_build, "wine-bench")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env)
        os.makedirs(self.prefix, exist_ok=True)
        self.wine("cmd", "/c", "exit", timeout=240)
        com8 = os.path.join(self.prefix, "dosdevices", "com8")
        self.pty_pair(f"{self.work}/port")
        if os.path.lexists(com8):
            os.remove(com8)
        os.symlink(os.path.realpath(f"{self.work}/port"), com8)
        self.spawn(["wine", os.path.join(self.windows_build, "demo", "lanternway.exe")],
                   env=self.env, cwd=self.work)
        self.open_run()

    def measured(self):
        program = process_in_prefix("lanternway.exe", self.prefix)
        server = process_in_prefix("wineserver64", self.prefix)
        return [("program", program), ("wineserver", server)]

    def stop(self):
        super().stop()
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env)


class SocatRig(Rig):
    name = "socat to an echo"
    line_paced = False

    def start(self):
        self.pty_pair(f"{self.work}/far")
        self.spawn([sys.executable, os.path.abspath(__file__), "--echo", f"{self.work}/far"])
        time.sleep(0.5)

    def measured(self):
        return [("socat", self.processes[0].pid)]


class BridgeRig(Rig):
    """lanternway-bridge, the headless program, with the target echoing: on
    the emulated USB probe from the program folder (`usb`), or on the
    simulated probe from the demo folder; its PC port a TCP listener
    (`tcp`: the client's socket is the terminal) or Lanternway's own port."""

    usb = True
    tcp = True

    def start(self):
        folder = os.path.join(self.work, "bridge")
        names = ["lanternway-bridge"]
        if self.usb:
            os.makedirs(folder)
            names += ["WDAPI900.DLL", "fwrefreshunit.dll"]
            for name in names:
                shutil.copy2(os.path.join(self.build, "program", name), folder)
        else:
            shutil.copytree(os.path.join(self.build, "demo"), folder)
        runtime = os.path.join(self.work, "runtime")
        os.mkdir(runtime, 0o700)
        self.stdout = os.path.join(self.work, "stdout")
        bridge = [os.path.join(folder, "lanternway-bridge")]
        if self.tcp:
            bridge += ["--tcp", "127.0.0.1:0"]
        control = os.path.join(self.work, "probe-control")
        if self.usb:
            bridge = ["umockdev-wrapper", find_probe_launcher(self.build), "--control", control,
                      "--log", os.path.join(self.work, "probe.log"), "--", *bridge]
        with open(self.stdout, "wb") as out:
            self.launcher = self.spawn(bridge, stdout=out, stderr=subprocess.DEVNULL,
                                       env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        printed = r"^Listening on 127\.0\.0\.1:(\d+)$" if self.tcp else r"^Terminal port: (.+)$"
        where = wait_for("where the bridge is reached", lambda: re.search(
            printed, open(self.stdout).read(), re.M)).group(1)
        if self.usb:
            with open(control, "w") as channel:
                channel.write("lines off\n")
        if self.tcp:
            self.client = socket.create_connection(("127.0.0.1", int(where)))
            self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.client.setblocking(False)
            self.terminal = self.client.fileno()
        else:
            self.terminal = os.open(where, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(self.terminal)
        self.await_echo()

    def await_echo(self):
        def echoed():
            os.write(self.terminal, b"?")
            ready, _, _ = select.select([self.terminal], [], [], 0.5)
            return ready and b"?" in os.read(self.terminal, 4096)
        wait_for("the target's echo", echoed, timeout=60.0)
        drain(self.terminal)

    def measured(self):
        if self.usb:
            return [("bridge", child_named(self.launcher.pid, "lanternway-brid")),
                    ("emulated probe", self.launcher.pid)]
        return [("bridge", self.launcher.pid)]


class BridgeTcpUsbRig(BridgeRig):
    name = "lanternway-bridge --tcp, emulated USB probe"


class BridgeOwnPortUsbRig(BridgeRig):
    name = "lanternway-bridge, own port (pty), emulated USB probe"
    tcp = False


class BridgeTcpDemoRig(BridgeRig):
    name = "lanternway-bridge --tcp, simulated probe (demo)"
    usb = False


class BridgeOwnPortDemoRig(BridgeRig):
    name = "lanternway-bridge, own port (pty), simulated probe (demo)"
    usb = False
    tcp = False


class SocatTcpRig(Rig):
    """socat relaying a TCP listener to a pty whose far end echoes: what a
    TCP hop costs by itself."""

    name = "socat TCP-LISTEN to a pty echo"
    line_paced = False
    # socat writes what the client sends to its pty without waiting for room,
    # and what the pty does not take is lost: more than the pty's 4 KB in
    # flight at once never all comes back.
    in_flight = 2048

    def start(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        far = f"{self.work}/far"
        self.spawn(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,nodelay",
                    f"pty,raw,echo=0,link={far}"])
        def connected():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                return None
        self.client = wait_for("socat's listener", connected)
        self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.setblocking(False)
        wait_for("socat's pty", lambda: os.path.exists(far))
        self.spawn([sys.executable, os.path.abspath(__file__), "--echo", far])
        self.terminal = self.client.fileno()
        time.sleep(0.5)

    def measured(self):
        return [("socat", self.processes[0].pid)]


def program_runs_args(argv, doc):
    """<build folder> [--program <folder>] [--runs N] of the scripts that
    measure the program for real probes: (build, program folder, runs), or
    None after printing the usage when no build folder was named."""
    if not argv:
        print(doc, file=sys.stderr)
        return None
    build = os.path.abspath(argv[0])
    program = os.path.join(build, "program")
    runs = 3
    if "--program" in argv:
        program = os.path.abspath(argv[argv.index("--program") + 1])
    if "--runs" in argv:
        runs = int(argv[argv.index("--runs") + 1])
    return build, program, runs


def find_probe_launcher(build):
    for root, _, files in os.walk(os.path.join(build, "emulation")):
        if "lanternway-usb-probe" in files:
            return os.path.join(root, "lanternway-usb-probe")
    raise RuntimeError("the emulated probe is not built")


def process_in_prefix(name, prefix):
    """The process called `name` that runs in the wine prefix `prefix`."""
    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/comm") as comm:
                    command = comm.read().strip()
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    variables = environ.read().split(b"\0")
            except OSError:
                continue
            if command == name[:15] and f"WINEPREFIX={prefix}".encode() in variables:
                return int(entry)
        return None
    return wait_for(f"{name} in {prefix}", find)


def child_named(parent, name):
    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            command = text[text.index("(") + 1:text.rindex(")")]
            ppid = int(text.rsplit(")", 1)[1].split()[1])
            if ppid == parent and command == name:
                return int(entry)
        return None
    return wait_for(f"the launcher's child {name}", find)


def drain(fd, quiet=0.3):
    while select.select([fd], [], [], quiet)[0]:
        os.read(fd, 65536)


def latency(rig, samples, rng):
    """Round trips of single bytes at random intervals, in ms. The bytes are
    above 0x7F, so the target's text lines (ASCII) never pass for an echo."""
    trips = []
    for _ in range(samples):
        time.sleep(rng.uniform(0.005, 0.015))
        byte = rng.randrange(0x80, 0x100)
        start = time.perf_counter()
        os.write(rig.terminal, bytes([byte]))
        while True:
            ready, _, _ = select.select([rig.terminal], [], [], 2.0)
            if not ready:
                raise RuntimeError(f"{rig.name}: a byte did not come back")
            if byte in os.read(rig.terminal, 4096):
                break
        trips.append((time.perf_counter() - start) * 1000)
    # The UART moves the byte twice (to the target and back): not the bridge's.
    uart_ms = 2 * 1000 / LINE_BYTES_PER_SECOND if rig.line_paced else 0.0
    return [trip - uart_ms for trip in trips]


def throughput(rig, size, rng):
    """Echo throughput in bytes a second for `size` random bytes above 0x7F
    (the target's ASCII lines are not counted)."""
    data = bytes(rng.randrange(0x80, 0x100) for _ in range(size))
    got = 0
    sent = 0
    start = time.perf_counter()
    deadline = start + 10 + 3 * size / LINE_BYTES_PER_SECOND
    while got < size:
        if time.perf_counter() > deadline:
            raise RuntimeError(f"{rig.name}: {got} of {size} bytes came back")
        room = size - sent if rig.in_flight is None else min(size - sent,
                                                             got + rig.in_flight - sent)
        writers = [rig.terminal] if room > 0 else []
        ready, writable, _ = select.select([rig.terminal], writers, [], 0.1)
        if writable:
            try:
                sent += os.write(rig.terminal, data[sent:sent + min(4096, room)])
            except BlockingIOError:
                pass
        if ready:
            got += sum(1 for byte in os.read(rig.terminal, 65536) if byte >= 0x80)
    return size / (time.perf_counter() - start)


def idle_cpu(pids, seconds):
    before = {label: cpu_seconds(pid) for label, pid in pids}
    time.sleep(seconds)
    return {label: 100 * (cpu_seconds(pid) - before[label]) / seconds for label, pid in pids}


def bare_qt_timer(build, seconds):
    timer = os.path.join(build, "bench", "e2e", "bench_qt_timer")
    if not os.path.exists(timer):
        return None, None
    start = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([timer, str(int(seconds * 1000))], check=True)
    end = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)
    return 100 * cpu / seconds, end.ru_maxrss / 1024


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def echo(path):
    """The far end for socat: echoes everything."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    while True:
        data = os.read(fd, 65536)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--echo":
        echo(sys.argv[2])
        return
    arguments = sys.argv[1:]
    quick = "--quick" in arguments
    tcp = "--tcp" in arguments
    windows = None
    if "--windows" in arguments:
        at = arguments.index("--windows")
        if at + 1 >= len(arguments):
            sys.exit(__doc__)
        windows = os.path.abspath(arguments[at + 1])
        del arguments[at:at + 2]
    arguments = [argument for argument in arguments if argument not in ("--quick", "--tcp")]
    if len(arguments) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(arguments[0])
    samples, size, idle_seconds = (100, 16384, 3.0) if quick else (500, 65536, 10.0)

    rigs = (UsbProbeRig, DemoRig, DemoUnderPreloadRig, SocatRig)
    if tcp:
        rigs = (BridgeTcpUsbRig, BridgeOwnPortUsbRig, BridgeTcpDemoRig, BridgeOwnPortDemoRig,
                SocatTcpRig, SocatRig)
    if windows:
        WindowsDemoRig.windows_build = windows
        rigs = (DemoRig, WindowsDemoRig, SocatRig)
    rows = []
    for rig_class in rigs:
        work = tempfile.mkdtemp()
        rig = rig_class(build, work)
        try:
            rig.start()
            rng = random.Random(7)
            trips = latency(rig, samples, rng)
            rate = throughput(rig, size, rng)
            drain(rig.terminal)
            cpu = idle_cpu(rig.measured(), idle_seconds)
            memory = {label: peak_rss_mb(pid) for label, pid in rig.measured()}
            rows.append((rig, trips, rate, cpu, memory))
        finally:
            rig.stop()
            shutil.rmtree(work, ignore_errors=True)

    qt_cpu, qt_rss = (None, None) if tcp else bare_qt_timer(build, idle_seconds)
    print(f"Round trips of single bytes at random intervals of 5 to 15 ms, {samples} each; "
          f"the paced paths exclude the {2e3 / LINE_BYTES_PER_SECOND:.3f} ms the target's UART "
          f"takes at {LINE_BYTES_PER_SECOND} bytes/s each way. Echo throughput of {size} "
          f"random bytes. Idle CPU over {idle_seconds:.0f} s with a run open.")
    print()
    print("| path | added round trip p50, ms | p99, ms | max, ms | echo throughput, bytes/s "
          "| idle CPU, % of a core | peak RSS, MB |")
    print("|---|---|---|---|---|---|---|")
    for rig, trips, rate, cpu, memory in rows:
        idle = ", ".join(f"{label} {value:.2f}" for label, value in cpu.items()) or "n/a"
        rss = ", ".join(f"{label} {value:.1f}" for label, value in memory.items()) or "n/a"
        print(f"| {rig.name} | {statistics.median(trips):.3f} | {percentile(trips, 0.99):.3f} "
              f"| {max(trips):.3f} | {rate:.0f} | {idle} | {rss} |")
    if qt_cpu is not None and not tcp:
        print(f"| bare Qt program, 1 ms PreciseTimer | | | | | {qt_cpu:.2f} | {qt_rss:.1f} |")
    if windows:
        print()
        print(windows_clock(windows, idle_seconds))


def windows_clock(windows, seconds):
    """tick_rate.exe's report: the Windows pump clock and a plain window timer."""
    env = dict(os.environ, WINEPREFIX=os.path.join(windows, "wine-bench"), WINEDEBUG="-all")
    report = subprocess.run(["wine", os.path.join(windows, "bench", "windows", "tick_rate.exe"),
                             str(int(seconds * 1000))], env=env, capture_output=True, text=True,
                            check=True)
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return f"Under wine, {seconds:.0f} s each:\n" + report.stdout.replace("\r", "")


if __name__ == "__main__":
    main()
