#!/usr/bin/env bash
# The program started the way an installed program is: through a symlink by
# its full path, from an unrelated working folder, on a virtual display. It
# must find its libraries beside the program file itself, show its window
# under exactly its own title, and, once "Open Serial Port" is pressed, carry
# bytes both ways between the demo target and a terminal on a pty pair.
#
# Usage: started_like_an_installed_program.sh <demo folder>
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/common.sh"
demo=$(readlink -f "$1")
title=$(lw_caption)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# An installed layout: the program folder, a command folder with a link to
# the program, and a working folder that holds nothing of the program's.
mkdir -p "$work/opt/lanternway" "$work/bin" "$work/home"
cp "$demo"/lanternway "$demo"/QVUSBMGR.DLL "$demo"/fwrefreshunit.dll "$demo"/kitsim-demo.conf \
  "$work/opt/lanternway/"
ln -s "$work/opt/lanternway/lanternway" "$work/bin/lanternway"

socat "pty,raw,echo=0,link=$work/opt/lanternway/COM8" "pty,raw,echo=0,link=$work/terminal" &
pids+=($!)
for _ in $(seq 100); do
  [ -e "$work/terminal" ] && [ -e "$work/opt/lanternway/COM8" ] && break
  sleep 0.1
done
[ -e "$work/terminal" ] || fail "socat made no pty pair"
# Held open for the whole run: the pair ends when its last opener goes.
exec 3<>"$work/terminal"

(cd "$work/home" && exec "$work/bin/lanternway") &
pids+=($!)

window=
for _ in $(seq 150); do
  window=$(xdotool search --name "^${title//./\\.}\$" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "no window titled \"$title\""
shown=$(xwininfo -id "$window" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')
[ "$shown" = "$title" ] || fail "the window manager is given the title \"$shown\""
net=$(xprop -id "$window" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
[ "$net" = "$title" ] || fail "the window's _NET_WM_NAME is \"$net\""

# "Open Serial Port" sits at 460, 30 (119 x 56) in the window.
sleep 0.5
xdotool mousemove --window "$window" 500 60 click 1

# The target prints a line a second, and echoes what the terminal types.
timeout 20 grep -m 1 -a -q 'Lanternway demo target: line' <&3 ||
  fail "nothing from the target reached the terminal: the libraries beside the program were not found, or the port did not open"
printf 'typed-through-the-bridge\r\n' >&3
timeout 20 grep -m 1 -a -q 'typed-through-the-bridge' <&3 ||
  fail "the terminal's bytes did not come back from the target"
echo "PASS"
