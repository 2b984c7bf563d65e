#!/usr/bin/env python3
"""The README's "CI on Linux" recipe for lanternway-bridge, run as it stands
there (the fenced block after its marker line), with bash -e as a CI runner
runs it, from a folder whose build/default/demo is the demo folder under test:

- on the demo's simulated probe it ends with status 0: the terminal port was
  printed, the target echoed the script's line, SIGTERM closed the run and
  the port's link is gone;
- with no probe plugged in it ends with the bridge's status 3 rather than
  waiting for ever.

Usage: bridge_ci_recipe.py <demo folder> <README.md>
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

MARKER = "<!-- recipe: ci-on-linux -->"
PROGRAM = "lanternway-bridge"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, fenced_block_after  # noqa: E402


def run(script, work, demo_files, demo):
    """Runs the script in `work`, whose build/default/demo holds `demo_files`
    of the demo folder (all of them: a link to the folder itself)."""
    folder = os.path.join(work, "build", "default")
    os.makedirs(folder)
    if demo_files is None:
        os.symlink(demo, os.path.join(folder, "demo"))
    else:
        os.makedirs(os.path.join(folder, "demo"))
        for name in demo_files:
            shutil.copy2(os.path.join(demo, name), os.path.join(folder, "demo"))
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    process = subprocess.Popen(["bash", "-e", "-c", script], cwd=work, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        raise Failure("the recipe did not end within 90 s")
    finally:
        # Whatever it left running (a bridge it failed to stop) goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return process.returncode, output.decode(errors="replace"), runtime


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    demo, readme = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="lanternway-ci-recipe-")
    try:
        script = fenced_block_after(readme, MARKER)

        status, output, runtime = run(script, os.path.join(work, "probe"), None, demo)
        if status != 0:
            raise Failure(f"on the demo: status {status}; output: {output!r}")
        with open(os.path.join(work, "probe", "bridge.out")) as file:
            printed = file.read()
        port = os.path.join(runtime, "lanternway", "COM8")
        if f"Terminal port: {port}\n" not in printed:
            raise Failure(f"bridge.out: {printed!r}, not the port {port}")
        if os.path.lexists(port):
            raise Failure(f"{port} is left after SIGTERM")
        print("on the demo: ok")

        status, output, _ = run(script, os.path.join(work, "no-probe"),
                                [PROGRAM, "QVUSBMGR.DLL", "fwrefreshunit.dll"], demo)
        if status != 3:
            raise Failure(f"without a probe: status {status}, not 3; output: {output!r}")
        print("without a probe: ok")
    except (Failure, OSError, ValueError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
