#!/usr/bin/env bash
# scripts/demo, ended in the middle of its import, leaves nothing behind: after a SIGKILL of the
# script, and after a Ctrl-C (SIGINT to its whole process group), the stand-in and vamuimport it
# started end and its directory is removed; the Ctrl-C prints one line and no traceback.
# Usage: demo_cleanup_slow_test.sh BUILD_DIR (with vamuimport and standin built in it).
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# The processes whose command line names dir (pgrep finds them; nothing is killed by name).
processes_of() { pgrep -f -- "$1/" || true; }

# Runs the demo in a session of its own into dir, waits until the stand-in and vamuimport run
# (and, for INT, its progress line is printed) and a second more, and then sends signal to the
# script (KILL) or to its process group (INT, as a terminal's Ctrl-C does). The demo starts with
# SIGINT at its default, as from a terminal (a command this script starts in the background would
# ignore it).
run_and_stop() {
  local name=$1 signal=$2 dir=$tmp/$1 out=$tmp/$1.out
  DEMO_DIR=$dir DEMO_SKIP_SETUP=1 BUILD_DIR=$build DEMO_FILES=300 DEMO_LARGE_FILE_BYTES=$((512 << 20)) \
    setsid bash -c 'echo $$ >"$1"; exec env --default-signal=INT "$2"' _ "$tmp/$name.pid" "$root/scripts/demo" \
    >"$out" 2>&1 </dev/null &
  local pid=""
  for _ in $(seq 100); do
    pid=$(cat "$tmp/$name.pid" 2>/dev/null || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  # Until the stand-in and vamuimport run.
  local running=""
  for _ in $(seq 1200); do
    pgrep -f -- "$dir/standin.json" >/dev/null && pgrep -f -- "$dir/vamuimport.conf" >/dev/null && running=1 && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$running" ]; then
    echo "FAIL $name: the demo was not importing when it was to be stopped"
    cat "$out"
    failures=$((failures + 1))
    kill -KILL "$pid" 2>/dev/null || true
    return
  fi
  # And, for Ctrl-C, until the progress line is printed: Python prints a traceback for a
  # SIGINT that comes while it starts, before the step can set the signal's handling (its
  # start takes seconds on a loaded machine).
  if [ "$signal" = INT ]; then
    for _ in $(seq 600); do
      grep -q '^imported' "$out" && break
      sleep 0.1
    done
  fi
  sleep 1
  # The script leads its own session, so its process group has its pid.
  if [ "$signal" = KILL ]; then kill -KILL "$pid" || true; else kill -INT -- "-$pid" || true; fi
  wait 2>/dev/null || true
  if grep -q '^summary:' "$out"; then
    echo "FAIL $name: the demo ended before it was stopped"
    failures=$((failures + 1))
    return
  fi
  local left=""
  for _ in $(seq 300); do
    left=$(processes_of "$dir")
    [ -z "$left" ] && [ ! -e "$dir" ] && break
    sleep 0.1
  done
  if [ -n "$left" ] || [ -e "$dir" ]; then
    echo "FAIL $name: left behind: processes ${left:-none}, directory $([ -e "$dir" ] && echo kept || echo removed)"
    failures=$((failures + 1))
    return
  fi
  if [ "$signal" = INT ]; then
    if grep -q Traceback "$out" || [ "$(tail -n 1 "$out")" != interrupted ] ||
      [ "$(sed -n '/^importing/,$p' "$out" | grep -vc '^imported')" != 2 ]; then
      echo "FAIL $name: the output after Ctrl-C is not one line"
      cat "$out"
      failures=$((failures + 1))
      return
    fi
  fi
  echo "ok $name"
}

run_and_stop sigkill KILL
run_and_stop ctrl-c INT
echo "$((2 - failures)) passed, $failures failed"
[ "$failures" = 0 ]
