#!/usr/bin/env bash
# The launcher as a script runs it: the program it starts sees the probe
# (lsusb shows the design's descriptors and strings), its exit status comes
# back, the control FIFO takes commands, and SIGTERM or "quit" ends the
# program and the launcher with it.
#   launcher_test.sh UMOCKDEV_WRAPPER LANTERNWAY_USB_PROBE
set -uo pipefail
wrapper=$1 probe=$2
# CTest hands its own terminal down as stdin, and the launcher passes a
# terminal on to its program's process group; that would put CTest and every
# test running beside this one in the background of their terminal.
exec </dev/null
work=$(mktemp -d)
failures=0

# CTest waits for every process holding the test's output to let go of it, so
# nothing started here may outlive the script, whichever way it ends: the
# launcher run in the background and every sleeper a program started (their
# pids are kept in $work/*.pid) are killed and waited for on the way out.
background=()
clean_up() {
  local pid
  for pid in "${background[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${background[@]}"; do wait "$pid" 2>/dev/null; done
  cat "$work"/*.pid 2>/dev/null | while read -r pid; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Waits until the file holds a line matching the pattern (a sanitizer build
# under load may take a while, but not this long).
wait_for() {
  local pattern=$1 file=$2
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line '$pattern' in $file: $(cat "$file" 2>/dev/null)"
  return 1
}

run() { "$wrapper" "$probe" "$@"; }

# The program's exit status is the launcher's (once what the program left
# running has been stopped too), and a program that cannot be started is
# reported as the shell would.
run -- sh -c 'sleep 600 >/dev/null 2>&1 & echo $! >"$0"; exit 7' "$work/left.pid" 2>/dev/null
[ $? -eq 7 ] || fail "the program's exit status was not passed on"
run -- "$work/no-such-program" 2>/dev/null
[ $? -eq 127 ] || fail "a missing program did not give 127"
run --design nosuch -- true 2>/dev/null
[ $? -eq 2 ] || fail "an unknown design was accepted"

# lsusb sees each design as a real device, strings read over the control pipe.
check_lsusb() {
  local design=$1 ids=$2 product=$3 in_pipe=$4 packet=$5 out
  out=$(run --design "$design" -- lsusb -v -d "$ids" 2>"$work/lsusb.err")
  for expected in "ID $ids" "iProduct .*2 $product" "iSerial .*3 LW" "iManufacturer .*1 Lanternway emulation" \
    "bNumInterfaces .*2" "bEndpointAddress .*$in_pipe" "wMaxPacketSize .*$packet" "bcdUSB .*2.00"; do
    grep -q -- "$expected" <<<"$out" || fail "lsusb for $design lacks '$expected': $out $(cat "$work/lsusb.err")"
  done
}
check_lsusb maker 1357:0504 "DEMO board debug probe" "0x83  EP 3 IN" "0x0040"
check_lsusb kestra 15a2:0042 "KESTRA debug probe" "0x84  EP 4 IN" "0x0020"
check_lsusb voskar 15a2:0058 "VOSKAR debug probe" "0x84  EP 4 IN" "0x0020"

# Commands through the FIFO, whose path the program finds in its environment;
# what the probe does is logged.
log="$work/events.log"
run --control "$work/control" --log "$log" -- bash -c '
  control=$LANTERNWAY_USB_PROBE_CONTROL
  echo "status 0xA2" >"$control"
  echo "bogus" >"$control"
  echo unplug >"$control"
  for _ in $(seq 300); do grep -q unplugged "$0" && break; sleep 0.05; done
  lsusb -d 1357:0504 && exit 3
  echo plug >"$control"
  for _ in $(seq 300); do grep -q "address 3" "$0" && break; sleep 0.05; done
  lsusb -d 1357:0504 | grep -q "Device 003" || exit 4' "$log" >/dev/null
status=$?
[ $status -eq 0 ] || fail "the program saw the wrong devices (status $status): $(cat "$log")"
for expected in "plugged in at bus 1 address 2" "status byte now 0xA2" "unknown command 'bogus'" \
  "unplugged from bus 1 address 2" "plugged in at bus 1 address 3" "bytes to the target 0, to the host 0"; do
  grep -q -- "$expected" "$log" || fail "the log lacks '$expected': $(cat "$log")"
done
[ -e "$work/control" ] && fail "the control FIFO was left behind"

# SIGTERM to the launcher ends the program, and so does "quit".
rm -f "$log"
# The sleeps the programs start write nowhere near the test's output, so one
# that outlived its launcher would fail the check below, not hold CTest.
"$wrapper" "$probe" --log "$log" -- sh -c 'sleep 600 >/dev/null 2>&1 & echo $! >"$0"; wait' \
  "$work/sigterm.pid" &
launcher=$!
background+=("$launcher")
# SIGTERM goes to the launcher even when the waits ran out, so that the wait
# for it cannot outlast the test.
wait_for "plugged in" "$log"
wait_for "[0-9]" "$work/sigterm.pid"
kill -TERM $launcher
wait $launcher
status=$?
[ $status -eq 143 ] || fail "SIGTERM: status $status, wanted 143 (the program killed by SIGTERM)"
grep -q "stopping the program" "$log" || fail "SIGTERM was not reported: $(cat "$log")"

# The launcher's own "quit" (its program ends it meanwhile, with a sleep of its
# own in the background that ignores SIGTERM: it is killed after the grace).
rm -f "$log"
run --control "$work/control" --log "$log" -- sh -c \
  'sh -c "trap \"\" TERM; echo \$\$ >\"\$0\"; exec sleep 600" "$0" >/dev/null 2>&1 &
   until [ -s "$0" ]; do sleep 0.05; done
   echo quit >"$LANTERNWAY_USB_PROBE_CONTROL"; wait' \
  "$work/quit.pid"
status=$?
[ $status -eq 143 ] || fail "quit: status $status, wanted 143"
grep -q "did not end after SIGTERM; killing it" "$log" ||
  fail "quit: the sleep deaf to SIGTERM was not killed: $(cat "$log")"

# Whatever the programs started went with them (a zombie nobody has reaped
# yet has gone too).
running() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null; }
for sleeper in left sigterm quit; do
  pid=$(cat "$work/$sleeper.pid" 2>/dev/null)
  [ -n "$pid" ] || { fail "the $sleeper program did not start its sleep"; continue; }
  for _ in $(seq 300); do running "$pid" || break; sleep 0.05; done
  running "$pid" && fail "the sleep the $sleeper program started outlived it"
done

if [ $failures -ne 0 ]; then
  echo "launcher_test: $failures failed" >&2
  exit 1
fi
echo "launcher_test: all passed"
