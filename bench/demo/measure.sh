#!/usr/bin/env bash
# The demo program as a user runs it, measured: its peak memory after a paste
# of each size through the terminal's pty, and its idle CPU with a run open
# beside the bare Qt program with a 1 ms timer. Each size gets a fresh
# program, from a copy of build/default/demo whose configuration lets the
# simulated UART run unpaced (at the demo's default, the window's 115200 baud,
# 50 MB would take 70 minutes). It builds nothing; run tools/bench or
# tools/run once first. Runs itself on a virtual display when there is none.
#
#   bench/demo/measure.sh [--build-dir DIR] [--idle SECONDS] [--paced] [MB ...]
#
# Default: build/default, 10 s idle, pastes of 1 and 50 MB. --paced keeps the
# UART at the window's rate (sizes like 0.2 then). One line a size:
#   paste 50 MB: 50000000 back in 61.3 s; peak RSS 71.2 MB (RSS now 70.9 MB)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tools/lib/common.sh"
cd "$(lw_root)"

build=build/default
idle=10
conf='maker\npacing 0\n'
paced=()
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift ;;
    --idle) idle=$2; shift ;;
    --paced) conf='maker\n'; paced=(--paced) ;;
    -h | --help) lw_help "$0"; exit 0 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || sizes=(1 50)
build=$(readlink -f "$build")

if [ -z "${DISPLAY:-}" ]; then
  lw_ensure_packages xvfb xauth xdotool x11-utils socat python3
  exec xvfb-run -a "$0" --build-dir "$build" --idle "$idle" "${paced[@]}" "${sizes[@]}"
fi
for file in demo/lanternway demo/QVUSBMGR.DLL demo/fwrefreshunit.dll bench/e2e/bench_qt_timer; do
  [ -e "$build/$file" ] || { echo "measure.sh: $build/$file is missing; build first" >&2; exit 2; }
done

title=$(lw_caption)
work=
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  exec 3>&- 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
  work=
}
trap stop_all EXIT

# Nanoseconds on a CPU so far, over the live threads of a process.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{sum += $1} END {printf "%d\n", sum}'
}
status_mb() {
  awk -v key="$2:" '$1 == key {printf "%.1f", $2 / 1024}' /proc/"$1"/status
}

# Starts the demo with a run open; sets $program and $work.
start_demo() {
  work=$(mktemp -d)
  cp "$build"/demo/lanternway "$build"/demo/QVUSBMGR.DLL "$build"/demo/fwrefreshunit.dll "$work/"
  printf "$conf" >"$work/kitsim-demo.conf"
  socat "pty,raw,echo=0,link=$work/COM8" "pty,raw,echo=0,link=$work/terminal" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -e "$work/terminal" ] && [ -e "$work/COM8" ] && break
    sleep 0.1
  done
  # Held open for the whole run: the pair ends when its last opener goes.
  exec 3<>"$work/terminal"
  "$work/lanternway" 2>"$work/stderr" &
  program=$!
  pids+=("$program")
  local window=
  for _ in $(seq 150); do
    window=$(xdotool search --name "^${title//./\\.}\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { echo "measure.sh: no window titled \"$title\"" >&2; exit 2; }
  sleep 0.5
  # "Open Serial Port" sits at 460, 30 (119 x 56) in the window.
  xdotool mousemove --window "$window" 500 60 click 1
  timeout 20 grep -m 1 -a -q 'Lanternway demo target: line' <&3 ||
    { echo "measure.sh: the run did not open" >&2; cat "$work/stderr" >&2; exit 2; }
}

first=1
for size in "${sizes[@]}"; do
  start_demo
  if [ $first -eq 1 ]; then
    first=0
    ticks=$(mktemp)
    "$build/bench/e2e/bench_qt_timer" $(((idle + 2) * 1000)) "$ticks" &
    timer=$!
    sleep 1
    demo_before=$(cpu_ns "$program")
    timer_before=$(cpu_ns "$timer")
    sleep "$idle"
    demo_cpu=$(($(cpu_ns "$program") - demo_before))
    timer_cpu=$(($(cpu_ns "$timer") - timer_before))
    wait "$timer" || true
    rm -f "$ticks"
    awk -v d="$demo_cpu" -v t="$timer_cpu" -v s="$idle" 'BEGIN {
      printf "idle with a run open, %d s: demo %.2f %% of a core, bare Qt 1 ms timer %.2f %%\n",
             s, d / s / 1e7, t / s / 1e7 }'
  fi
  bytes=$(awk -v mb="$size" 'BEGIN {printf "%d", mb * 1000000}')
  read -r sent back seconds < <(python3 "$here/paste.py" "$work/terminal" "$bytes")
  echo "paste $size MB: $back of $sent back in $seconds s; peak RSS $(status_mb "$program" VmHWM) MB" \
    "(RSS now $(status_mb "$program" VmRSS) MB)"
  stop_all
done
