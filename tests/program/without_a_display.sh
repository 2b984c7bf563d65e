#!/bin/sh
# The program started where no display can be had: a message that says so on
# standard error and exit status 1, not the toolkit's abort. A platform the
# user names is still tried: offscreen, the program runs until it is ended.
# Usage: without_a_display.sh PROGRAM_FOLDER
set -u
program="$1/lanternway"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >"$out/stdout" 2>"$out/stderr"
status=$?
if [ "$status" -ne 1 ]; then
  echo "without a display: exit status $status, expected 1"
  failed=1
fi
if ! grep -q "no display to show the window on" "$out/stderr"; then
  echo "without a display: no message on standard error; it said:"
  cat "$out/stderr"
  failed=1
fi
if grep -qi "reinstall" "$out/stderr"; then
  echo "without a display: the toolkit's advice to reinstall was printed"
  failed=1
fi

# Offscreen, chosen by the user: past the check. Ended from outside after a
# while; only an exit of its own with the message would be a fault.
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
  timeout -s TERM 5 "$program" >"$out/stdout" 2>"$out/stderr"
status=$?
if [ "$status" -eq 1 ] || grep -q "no display to show the window on" "$out/stderr"; then
  echo "offscreen: refused (exit status $status):"
  cat "$out/stderr"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "without_a_display: all passed"
exit "$failed"
