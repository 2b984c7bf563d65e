#!/usr/bin/python3
"""The Debian package, unpacked into a scratch root and tried as a user tries
an installed program: started by its command name through PATH (a link into
the program's own folder), from an unrelated working folder, with a home of
its own, on a virtual display. The window's texts are read the way a screen
reader reads them, over the accessibility bus.

- The package holds what a desktop program needs, and its dependencies were
  worked out from the program and both libraries.
- With no probe, "Open Serial Port" ends in the probe-failure text.
- On an emulated probe, COM8 is taken from a link in the user's own port
  folder (~/.config/lanternway/COM8): the run opens and bytes flow both ways.
- The headless bridge, lanternway-bridge, started by its command name: it
  prints its version and its help, its manual page shows without a warning
  (man -l, as lintian reads it), and on an emulated probe it finds the
  libraries beside it, opens COM8 from the user's folder, carries bytes both
  ways and ends with status 0 at SIGTERM.

Usage (on a display, in a D-Bus session):
  xvfb-run -a dbus-run-session -- installed_package.py <package.deb> <emulated probe>
Needs dpkg-deb, desktop-file-validate, appstreamcli, xdotool, xprop, socat,
umockdev-wrapper, at-spi2-core and python3-gi with the Atspi typelib.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP_ID = "example.halvern.Lanternway"
OPEN_BUTTON = (500, 60)  # "Open Serial Port" in the window
PROBE_FAILURE = "Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable."

# What a desktop program's package holds, by kind: (path, kind, link target).
CONTENTS = [
    ("usr/bin/lanternway", "link", "../lib/lanternway/lanternway"),
    ("usr/lib/lanternway/lanternway", "program", None),
    ("usr/lib/lanternway/WDAPI900.DLL", "file", None),
    ("usr/lib/lanternway/fwrefreshunit.dll", "file", None),
    (f"usr/share/applications/{APP_ID}.desktop", "file", None),
    (f"usr/share/metainfo/{APP_ID}.metainfo.xml", "file", None),
    ("usr/share/man/man1/lanternway.1.gz", "file", None),
    ("usr/bin/lanternway-bridge", "link", "../lib/lanternway/lanternway-bridge"),
    ("usr/lib/lanternway/lanternway-bridge", "program", None),
    ("usr/share/man/man1/lanternway-bridge.1.gz", "file", None),
    ("usr/share/doc/lanternway/copyright", "file", None),
    ("usr/share/doc/lanternway/changelog.gz", "file", None),
    ("lib/udev/rules.d/60-lanternway.rules", "file", None),
] + [
    (f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png", "file", None)
    for n in (16, 22, 24, 32, 48, 64, 128, 256, 512)
]

# Libraries only the program, or only the driver library, links against: both
# must be in Depends, or the dependencies missed a binary.
NEEDED = ["libqt6widgets6", "libusb-1.0-0"]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from identity import CAPTION as TITLE, VERSION  # noqa: E402
from black_box import Failure, Terminal, start_pty_pair, wait_for  # noqa: E402


def check_contents(deb, root):
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    for path, kind, target in CONTENTS:
        full = os.path.join(root, path)
        if kind == "link":
            if not os.path.islink(full) or os.readlink(full) != target:
                raise Failure(f"{path} is not a link to {target}")
        elif not os.path.isfile(full):
            raise Failure(f"the package lacks {path}")
        elif kind == "program" and not os.access(full, os.X_OK):
            raise Failure(f"{path} is not executable")
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True,
                             capture_output=True, text=True).stdout
    for package in NEEDED:
        if package not in depends:
            raise Failure(f"Depends lacks {package}: {depends.strip()}")
    desktop = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    subprocess.run(["desktop-file-validate", desktop], check=True)
    subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", metainfo], check=True,
                   stdout=subprocess.DEVNULL)


class PtyPair:
    """Two linked ptys (socat): one end is the port, the other the terminal's."""

    def __init__(self, port_link, terminal_link):
        self.process = start_pty_pair(port_link, terminal_link)
        self.terminal = Terminal(terminal_link)

    def read_until(self, text, timeout=20.0):
        return self.terminal.read_until(re.escape(text), timeout)

    def close(self):
        self.terminal.close()
        self.process.terminate()
        self.process.wait()


def accessible_labels():
    """The texts of the labels of every window of the program."""
    desktop = Atspi.get_desktop(0)
    texts = []

    def walk(node):
        if node.get_role() == Atspi.Role.LABEL:
            texts.append(node.get_name())
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child)

    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "lanternway":
            try:
                walk(app)
            except gi.repository.GLib.Error:
                pass  # the window changed under the walk; the next look sees it
    return texts


def start_program(root, home, work, wrapper=()):
    """Starts `lanternway` as a user does: by name, found on PATH."""
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    env.update(HOME=home, PATH=os.path.join(root, "usr/bin") + os.pathsep + env["PATH"],
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    program = subprocess.Popen(list(wrapper) + ["lanternway"], cwd=work, env=env)
    window = wait_for(
        "the window",
        lambda: subprocess.run(["xdotool", "search", "--name", f"^{TITLE.replace('.', '[.]')}$"],
                               capture_output=True, text=True).stdout.split()[:1], 30)[0]
    return program, window


def stop(program):
    program.terminate()
    try:
        program.wait(10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def press_open(window):
    time.sleep(0.5)  # the window's first paint
    subprocess.run(["xdotool", "mousemove", "--window", window, str(OPEN_BUTTON[0]),
                    str(OPEN_BUTTON[1]), "click", "1"], check=True)


def without_probe(root, home, work):
    program, window = start_program(root, home, work)
    try:
        icon = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True,
                              text=True).stdout
        if "not found" in icon or "=" not in icon:
            raise Failure("the window has no icon")
        press_open(window)
        wait_for(f'"{PROBE_FAILURE}"', lambda: PROBE_FAILURE in accessible_labels(), 90)
    finally:
        stop(program)


def on_an_emulated_probe(root, home, work, launcher):
    ports = os.path.join(home, ".config", "lanternway")
    os.makedirs(ports)
    pair = PtyPair(os.path.join(work, "pty-for-com8"), os.path.join(work, "terminal"))
    os.symlink(os.path.join(work, "pty-for-com8"), os.path.join(ports, "COM8"))
    wrapper = ["umockdev-wrapper", launcher, "--design", "maker", "--"]
    program, window = start_program(root, home, work, wrapper)
    try:
        press_open(window)
        wait_for('"Open."', lambda: "Open." in accessible_labels(), 60)
        pair.read_until(b"Lanternway demo target: line")
        os.write(pair.terminal.fd, b"typed-in-the-terminal\r\n")
        pair.read_until(b"typed-in-the-terminal")
    finally:
        stop(program)
        pair.close()


def user_env(root, home):
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    env.update(HOME=home, PATH=os.path.join(root, "usr/bin") + os.pathsep + env["PATH"])
    return env


def bridge_by_name(root, home, work, launcher):
    """lanternway-bridge as a user starts it: by name, found on PATH."""
    env = user_env(root, home)
    version = subprocess.run(["lanternway-bridge", "--version"], cwd=work, env=env,
                             capture_output=True, text=True, timeout=30)
    if version.returncode != 0 or version.stdout != f"lanternway-bridge {VERSION}\n":
        raise Failure(f"--version: {version.returncode}, {version.stdout!r} {version.stderr!r}")
    shown = subprocess.run(["lanternway-bridge", "--help"], cwd=work, env=env,
                           capture_output=True, text=True, timeout=30)
    if shown.returncode != 0 or not shown.stdout.startswith("Usage: lanternway-bridge"):
        raise Failure(f"--help: {shown.returncode}, {shown.stdout[:200]!r}")
    for option in ("--port", "--tcp", "--rfc2217", "--list", "--log", "--wait"):
        if option not in shown.stdout:
            raise Failure(f"--help does not name {option}")
    page = os.path.join(root, "usr/share/man/man1/lanternway-bridge.1.gz")
    man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                         env=dict(env, MANROFFSEQ=""), capture_output=True, text=True,
                         timeout=60)
    if man.returncode != 0 or man.stderr:
        raise Failure(f"man -l {page}: {man.returncode}, {man.stderr!r}")

    # The libraries beside the program, through the link on PATH.
    ports = os.path.join(home, ".config", "lanternway")
    os.makedirs(ports)
    pair = PtyPair(os.path.join(work, "pty-for-com8"), os.path.join(work, "terminal"))
    os.symlink(os.path.join(work, "pty-for-com8"), os.path.join(ports, "COM8"))
    errors = os.path.join(work, "bridge.err")
    with open(errors, "w") as err:
        bridge = subprocess.Popen(["umockdev-wrapper", launcher, "--design", "maker", "--",
                                   "lanternway-bridge"], cwd=work, env=env, stderr=err)
    try:
        def opened():
            if bridge.poll() is not None:
                raise Failure(f"the bridge ended ({bridge.returncode}): {open(errors).read()!r}")
            return "Open." in open(errors).read().splitlines()
        wait_for('"Open." from the bridge', opened, 60)
        pair.read_until(b"Lanternway demo target: line")
        os.write(pair.terminal.fd, b"typed-into-the-bridge\r\n")
        pair.read_until(b"typed-into-the-bridge")
        bridge.terminate()
        if bridge.wait(30) != 0:
            raise Failure(f"SIGTERM: the bridge exited with {bridge.returncode}")
    finally:
        if bridge.poll() is None:
            bridge.kill()
            bridge.wait()
        pair.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    deb, launcher = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="lanternway-package-")
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    try:
        root = os.path.join(work, "root")
        check_contents(deb, root)
        print("package contents: ok")
        for name, trial in [("without a probe", without_probe),
                            ("on an emulated probe, port from the user's folder",
                             lambda r, h, w: on_an_emulated_probe(r, h, w, launcher)),
                            ("the headless bridge, by name",
                             lambda r, h, w: bridge_by_name(r, h, w, launcher))]:
            home = os.path.join(work, name.split(",")[0].replace(" ", "-"), "home")
            elsewhere = os.path.join(os.path.dirname(home), "elsewhere")
            os.makedirs(home)
            os.makedirs(elsewhere)
            trial(root, home, elsewhere)
            print(f"{name}: ok")
    except (Failure, subprocess.CalledProcessError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        bus.terminate()
        bus.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
