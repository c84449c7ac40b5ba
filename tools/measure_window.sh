#!/bin/sh
# Measures the intro's show in the window front end under Xvfb: CPU time as a
# share of one core over 20 seconds, frames per second, peak memory and the
# time from start to the first screen.
#   tools/measure_window.sh [dist-folder] [seconds]
set -eu
. "$(dirname "$0")/measure_common.sh"
DIST=$(cd "${1:-dist}" && pwd)
SECONDS_SHOWN=${2:-20}
WORK=$(mktemp -d)
trap 'kill $XVFB 2>/dev/null || true; kill $PROGRAM 2>/dev/null || true; rm -rf "$WORK"' EXIT
cp "$DIST"/intro "$DIST"/intro1.* "$WORK"/ 2>/dev/null || true

start_xvfb
STARTED=$(date +%s.%N)
VPC_FRONTEND=window VPC_STATS="$WORK/stats" ./intro >/dev/null 2>&1 &
PROGRAM=$!
WINDOW=$(xdotool search --sync --limit 1 --name '^intro$')
xdotool windowfocus --sync "$WINDOW"
while [ ! -s "$WORK/stats" ]; do sleep 0.01; done
FIRST=$(head -1 "$WORK/stats" | cut -d' ' -f1)
sleep 0.5
[ -n "${MENU_KEY-p}" ] && xdotool key ${MENU_KEY-p}   # the music menu: no sound
sleep 1         # the picture is up and the show runs

# CPU in nanoseconds from the threads' schedstat: clock ticks are too coarse
# for a share under 1%.
T0=$(date +%s.%N); C0=$(cpu_ns $PROGRAM); L0=$(tail -1 "$WORK/stats")
sleep "$SECONDS_SHOWN"
T1=$(date +%s.%N); C1=$(cpu_ns $PROGRAM); L1=$(tail -1 "$WORK/stats")
PEAK=$(awk '/VmHWM/ {print $2}' "/proc/$PROGRAM/status")
xdotool key x; sleep 2; xdotool key y
wait $PROGRAM || true

# Frames per second from the stats lines' own times (a line a second).
set -- $L0; S0=$2; F0=$3
set -- $L1; S1=$2; F1=$3
awk -v t0="$T0" -v t1="$T1" -v c0="$C0" -v c1="$C1" -v f0="$F0" -v f1="$F1" -v s0="$S0" -v s1="$S1" \
    -v peak="$PEAK" -v started="$STARTED" -v first="$FIRST" 'BEGIN {
  wall = t1 - t0
  printf "show: %.1f s, CPU %.2f%% of one core\n", wall, (c1 - c0) / 1e7 / wall
  printf "frames shown: %d in %.3f s, %.2f per second\n", f1 - f0, (s1 - s0) / 1e6, (f1 - f0) / ((s1 - s0) / 1e6)
  printf "peak memory: %.1f MB\n", peak / 1024
  printf "first screen after start: %.0f ms\n", (first - started) * 1000
}'
