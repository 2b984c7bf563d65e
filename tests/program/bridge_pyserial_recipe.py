#!/usr/bin/env python3
"""The README's "pyserial over RFC 2217" recipe, run as it stands there (the
fenced block after its marker line) against lanternway-bridge --rfc2217 on
the demo's simulated probe, with the port the bridge picked in the place of
7000 (tests run side by side): the recipe prints the target's echo of its
line, the client's two rate changes (pyserial's 9600 as it opens, then 1200)
reach the probe as SetLine frames, and SIGTERM then ends the bridge with 0.

Run it with the Python that has pyserial (Debian's python3-serial).

Usage: bridge_pyserial_recipe.py <demo folder> <README.md>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

MARKER = "<!-- recipe: pyserial -->"
PROGRAM = "lanternway-bridge"
SET_LINE_FRAME = "frame 05"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from black_box import Failure, fenced_block_after, wait_for, read_text  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    demo, readme = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="lanternway-pyserial-recipe-")
    bridge = None
    try:
        script = fenced_block_after(readme, MARKER)
        if ":7000" not in script:
            raise Failure("the recipe no longer names 127.0.0.1:7000")
        for name in (PROGRAM, "QVUSBMGR.DLL", "fwrefreshunit.dll", "kitsim-demo.conf"):
            shutil.copy2(os.path.join(demo, name), work)
        journal = os.path.join(work, "journal")
        with open(os.path.join(work, "kitsim-demo.conf"), "a") as config:
            config.write(f"\njournal {journal}\n")
        stdout, stderr = os.path.join(work, "stdout"), os.path.join(work, "stderr")
        with open(stdout, "wb") as out, open(stderr, "wb") as err:
            bridge = subprocess.Popen([os.path.join(work, PROGRAM), "--rfc2217", "0"], cwd=work,
                                      stdout=out, stderr=err)

        def listening():
            if bridge.poll() is not None:
                raise Failure(f"the bridge ended ({bridge.returncode}): {read_text(stderr)!r}")
            return re.search(r"^Listening on 127\.0\.0\.1:(\d+)$", read_text(stdout), re.M)
        port = wait_for("the line \"Listening on\"", listening).group(1)
        lines_before = read_text(journal).count(SET_LINE_FRAME)

        client = subprocess.run([sys.executable, "-c", script.replace(":7000", f":{port}")],
                                cwd=work, capture_output=True, text=True, timeout=60)
        if client.returncode != 0 or "hello\\r\\n'" not in client.stdout:
            raise Failure(f"the recipe: status {client.returncode}, printed {client.stdout!r}, "
                          f"{client.stderr!r}")
        set_lines = read_text(journal).count(SET_LINE_FRAME) - lines_before
        if set_lines < 2:
            raise Failure(f"{set_lines} SetLine frames reached the probe, not the two rates")

        bridge.send_signal(signal.SIGTERM)
        status = bridge.wait(30)
        if status != 0:
            raise Failure(f"SIGTERM gave status {status}: {read_text(stderr)!r}")
    except (Failure, OSError, ValueError, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if bridge is not None and bridge.poll() is None:
            bridge.kill()
            bridge.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
