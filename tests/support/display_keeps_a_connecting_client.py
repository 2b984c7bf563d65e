#!/usr/bin/env python3
"""The virtual display keeps a client whose connection is still in its
handshake while another client comes and goes, as a program starting while a
test polls for its window with xdotool. A server that resets when its last
client leaves drops it, and a Qt program then aborts with no platform plugin.

Usage: display_keeps_a_connecting_client.py  (under on_own_display.sh)
"""

import os
import socket
import struct
import subprocess
import sys
import time

number = os.environ["DISPLAY"].lstrip(":").split(".")[0]
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.connect("\0/tmp/.X11-unix/X" + number)
# Time for the server to accept it (sooner or later only makes the check
# miss the fault, never fail a sound server).
time.sleep(0.3)
# Accepted by the server, its handshake not sent yet, while another client
# connects and leaves: the server's last client (with a handshake) has gone.
subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, check=True)
time.sleep(0.5)
try:
    # Byte order, protocol 11.0, no authorization.
    client.sendall(struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0))
    reply = client.recv(8)
except OSError as error:
    reply = b""
    print(f"the connection failed: {error}", file=sys.stderr)
if not reply or reply[0] != 1:
    print("FAIL: the server dropped a connection whose handshake was pending when another client left",
          file=sys.stderr)
    sys.exit(1)
print("PASS")
