#!/usr/bin/env bash
# Runs a command on a virtual display of its own and exits with its status.
# Xvfb picks a free display number itself and names it once it accepts
# connections (-displayfd); "xvfb-run -a" picks one from the lock files before
# its server has taken it, so tests started together can race for one number
# and a program may find the display another test's server owns. The server is
# stopped and waited for before this script ends. It never resets: by default
# an X server resets when its last client leaves, and drops every connection
# still in its handshake then, so a program starting while a test's window
# search (xdotool, a client that comes and goes) polls could find no display.
#   on_own_display.sh COMMAND [ARGUMENTS...]
set -uo pipefail
work=$(mktemp -d)
server=
clean_up() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" </dev/null \
  >"$work/Xvfb.log" 2>&1 &
server=$!
# One line with the number once the server is ready; end of file if it failed.
read -r number <"$work/display"
if [ -z "${number:-}" ]; then
  echo "on_own_display: Xvfb did not start: $(cat "$work/Xvfb.log")" >&2
  exit 1
fi
# Only local connections, over the server's own socket; no cookie to find.
DISPLAY=":$number" env -u XAUTHORITY "$@"
status=$?
if [ $status -ne 0 ]; then
  kill -0 "$server" 2>/dev/null || echo "on_own_display: the server of :$number had ended" >&2
  echo "on_own_display: the server's log: $(cat "$work/Xvfb.log")" >&2
fi
exit $status
