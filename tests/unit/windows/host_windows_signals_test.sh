#!/usr/bin/env bash
# Console and session events from outside a Windows process under Wine:
#   kill -INT on the process        -> reason 4 (interrupt), then the process ends
#   wineboot --end-session          -> reason 0 (shut-down) from the hidden window,
#                                      and the process goes on to end normally
# Usage: host_windows_signals_test.sh WINE_RUN PREFIX HELPER_EXE
set -euo pipefail
wine_run=$1 prefix=$2 helper=$3
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the helper with its output in $work/$1; sets pid.
start_helper() {
  "$wine_run" "$prefix" "$helper" listen > "$work/$1" 2>&1 < /dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/$1" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the helper did not get ready:"; cat "$work/$1"
  exit 1
}

# Waits for the helper to end; fails when it does not within a minute.
wait_for_end() {
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; pid=; return 0; }
    sleep 0.1
  done
  echo "the helper did not end after $1:"; cat "$work/$2"
  exit 1
}

start_helper interrupt.out
kill -INT "$pid"
wait_for_end "kill -INT" interrupt.out
if ! grep -qx 'reason 4' <(tr -d '\r' < "$work/interrupt.out"); then
  echo "kill -INT did not arrive as an interrupt:"; cat "$work/interrupt.out"
  exit 1
fi

start_helper session.out
WINEPREFIX=$prefix WINEDEBUG=-all wineboot --end-session > /dev/null 2>&1 || true
wait_for_end "the end of the session" session.out
if ! grep -qx 'reason 0' <(tr -d '\r' < "$work/session.out"); then
  echo "the end of the session did not arrive as a shut-down:"; cat "$work/session.out"
  exit 1
fi
# The end of the session stopped Wine's own services too; start them again
# detached from any test's output.
WINEPREFIX=$prefix WINEDEBUG=-all wineboot < /dev/null > /dev/null 2>&1 || true
echo "interrupt and end of session reached the listener"
