#!/bin/sh
# Measures the window front end under one Xvfb, screen by screen, in one run:
# the program's CPU and the X server's as shares of one core, wake-ups of the
# program's threads a second (context switches), redraws a second (frames
# presented) and, with STRACE=1, recvmsg calls a second and how many of them
# found nothing (EAGAIN).
#   tools/measure_screens.sh [dist-folder] [seconds-per-screen]
# SIZE=WIDTHxHEIGHT resizes the window first (it opens at 640x480).
# Screens: intro's music menu, the show, the end screen; appform's menu, its
# notice, and its fades (three whole-screen changes, measured from each key).
set -eu
. "$(dirname "$0")/measure_common.sh"
DIST=$(cd "${1:-dist}" && pwd)
SPAN=${2:-10}
WORK=$(mktemp -d)
PROGRAM=
trap 'kill $XVFB 2>/dev/null || true; [ -n "$PROGRAM" ] && kill $PROGRAM 2>/dev/null; rm -rf "$WORK"' EXIT
cp "$DIST"/intro "$DIST"/appform "$DIST"/intro1.* "$WORK"/

start_xvfb

switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}'
}
presents() { tail -1 "$WORK/stats" | cut -d' ' -f3; }

# measure NAME SECONDS: one line of figures for the screen now showing.
measure() {
  t0=$(date +%s.%N); c0=$(cpu_ns $PROGRAM); x0=$(cpu_ns $XVFB); w0=$(switches $PROGRAM); p0=$(presents)
  if [ "${STRACE-0}" = 1 ]; then
    timeout "$2" strace -f -qq -e trace=recvmsg -p $PROGRAM -o "$WORK/strace" 2>/dev/null || true
  else
    sleep "$2"
  fi
  t1=$(date +%s.%N); c1=$(cpu_ns $PROGRAM); x1=$(cpu_ns $XVFB); w1=$(switches $PROGRAM); p1=$(presents)
  calls=0; empty=0
  if [ -s "$WORK/strace" ]; then
    calls=$(grep -c 'recvmsg(' "$WORK/strace" || true)
    empty=$(grep -c 'EAGAIN' "$WORK/strace" || true)
    rm -f "$WORK/strace"
  fi
  awk -v n="$1" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v x="$((x1 - x0))" \
      -v w="$((w1 - w0))" -v p="$((p1 - p0))" -v calls="$calls" -v empty="$empty" 'BEGIN {
    s = t1 - t0
    printf "%-15s CPU %5.2f%%  Xvfb %5.2f%%  wake-ups %6.1f/s  redraws %5.1f/s", n, c / s / 1e7, x / s / 1e7, w / s, p / s
    if (calls > 0) printf "  recvmsg %6.1f/s (EAGAIN %6.1f/s)", calls / s, empty / s
    printf "\n"
  }'
}

start() {
  rm -f "$WORK/stats"
  VPC_FRONTEND=window VPC_STATS="$WORK/stats" ./"$1" >/dev/null 2>&1 &
  PROGRAM=$!
  WINDOW=$(xdotool search --sync --limit 1 --name "^$1\$")
  if [ -n "${SIZE-}" ]; then
    xdotool windowmove --sync "$WINDOW" 0 0 windowsize --sync "$WINDOW" "${SIZE%x*}" "${SIZE#*x}"
  fi
  xdotool windowfocus --sync "$WINDOW"
  while [ ! -s "$WORK/stats" ]; do sleep 0.01; done
}
key() { xdotool key "$1"; }
# Waits up to 10 s for the program to end, then stops it.
finish() {
  i=0
  while kill -0 $PROGRAM 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill $PROGRAM 2>/dev/null || true
  wait $PROGRAM 2>/dev/null || true
  PROGRAM=
}

start intro
sleep 1
measure intro-menu "$SPAN"
key p; sleep 1.5
measure show "$SPAN"
key x; sleep 2.5
measure end-screen "$SPAN"
key y; finish

start appform
sleep 3
measure appform-menu "$SPAN"
key Return; sleep 3
measure notice "$SPAN"
# Each key starts a fade out and in: 127 steps of 20 ms.
key space; measure fade 2.5
sleep 0.5; key Escape; measure fade 2.5
sleep 0.5; key Return; measure fade 2.5
sleep 0.5; key Escape; sleep 3; key Up; key Return
finish
