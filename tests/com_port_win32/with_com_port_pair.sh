#!/bin/sh
# Runs a command with the wine prefix's COM8 and COM9 linked to the two ends of
# a pty pair (socat), as a null-modem cable between two ports would join them;
# the links are removed afterwards.
#
# Usage: with_com_port_pair.sh COMMAND [ARGUMENT...]
set -eu
devices=${WINEPREFIX:-$HOME/.wine}/dosdevices
mkdir -p "$devices"
pair=$(mktemp -d)
socat "pty,raw,echo=0,link=$pair/a" "pty,raw,echo=0,link=$pair/b" &
relay=$!
cleanup() {
  rm -f "$devices/com8" "$devices/com9"
  kill "$relay" 2>/dev/null || true
  rm -rf "$pair"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -e "$pair/a" ] && [ -e "$pair/b" ] && break
  sleep 0.05
done
ln -sfn "$(readlink -f "$pair/a")" "$devices/com8"
ln -sfn "$(readlink -f "$pair/b")" "$devices/com9"
set +e
"$@"
status=$?
exit $status
