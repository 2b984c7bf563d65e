#!/usr/bin/env bash
# Runs a command with the wine prefix's COM8 and COM9 linked to the two ends of
# a pty pair (socat), as a null-modem cable between two ports would join them;
# the links are removed afterwards.
#
# Usage: with_com_port_pair.sh COMMAND [ARGUMENT...]
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/common.sh"
prefix=${WINEPREFIX:-$HOME/.wine}
pair=$(mktemp -d)
cleanup() {
  rm -f "$prefix/dosdevices/com8" "$prefix/dosdevices/com9"
  kill "${lw_relay:-}" 2>/dev/null || true
  rm -rf "$pair"
}
trap cleanup EXIT
lw_pty_pair "$pair/a" "$pair/b"
lw_wine_com_port "$prefix" 8 "$pair/a"
lw_wine_com_port "$prefix" 9 "$pair/b"
set +e
"$@"
status=$?
exit $status
