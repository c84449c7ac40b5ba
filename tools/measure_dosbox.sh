#!/bin/sh
# The show in our window against DOSBox (Debian's dosbox) running the same
# loop (tools/dosbox/showloop.asm: mode 13h, 256 colours loaded at each
# retrace start, 640 dots, a key check), both at 640x480 under one Xvfb,
# measured in turns: CPU as a share of one core, and the ratio; in brackets
# what the X server spent meanwhile on showing the frames.
#   tools/measure_dosbox.sh [dist-folder] [seconds] [rounds]
# Needs Debian's dosbox and nasm (apt-get install dosbox nasm); the tests do not.
set -eu
. "$(dirname "$0")/measure_common.sh"
DIST=$(cd "${1:-dist}" && pwd)
SPAN=${2:-10}
ROUNDS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
PROGRAM=
trap 'kill $XVFB 2>/dev/null || true; [ -n "$PROGRAM" ] && kill $PROGRAM 2>/dev/null; rm -rf "$WORK"' EXIT
cp "$DIST"/intro "$DIST"/intro1.* "$WORK"/
nasm -f bin -o "$WORK/SHOWLOOP.COM" "$HERE/dosbox/showloop.asm"
cat >"$WORK/dosbox.conf" <<CONF
[sdl]
output=surface
[render]
frameskip=0
aspect=true
scaler=normal2x
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c $WORK
c:
SHOWLOOP.COM
exit
CONF

start_xvfb

# CPU shares of one core of $PROGRAM and of the X server over SPAN seconds.
share() {
  t0=$(date +%s.%N); c0=$(cpu_ns $PROGRAM); x0=$(cpu_ns $XVFB)
  sleep "$SPAN"
  t1=$(date +%s.%N); c1=$(cpu_ns $PROGRAM); x1=$(cpu_ns $XVFB)
  awk -v c="$((c1 - c0))" -v x="$((x1 - x0))" -v t0="$t0" -v t1="$t1" \
    'BEGIN {printf "%.2f %.2f", c / (t1 - t0) / 1e7, x / (t1 - t0) / 1e7}'
}
stop() { kill $PROGRAM 2>/dev/null || true; wait $PROGRAM 2>/dev/null || true; PROGRAM=; }

round=1
while [ $round -le "$ROUNDS" ]; do
  VPC_FRONTEND=window ./intro >/dev/null 2>&1 &
  PROGRAM=$!
  xdotool search --sync --limit 1 --name '^intro$' >/dev/null
  sleep 1; xdotool key p; sleep 2
  ours=$(share)
  stop
  # DOSBox now and then fails to open the display: start it again then.
  tries=0
  while :; do
    SDL_VIDEODRIVER=x11 dosbox -conf "$WORK/dosbox.conf" -noconsole >/dev/null 2>&1 &
    PROGRAM=$!
    sleep 3
    kill -0 $PROGRAM 2>/dev/null && break
    tries=$((tries + 1))
    [ $tries -lt 5 ] || { echo "dosbox does not start" >&2; exit 1; }
  done
  theirs=$(share)
  size=$(xdotool search --limit 1 --name DOSBox getwindowgeometry 2>/dev/null | awk '/Geometry/ {print $2}')
  stop
  echo "$ours $theirs" | awk -v r="$round" -v s="$size" '{
    printf "round %d: show in the window %s%% (X %s%%), DOSBox (%s) %s%% (X %s%%), ratio 1/%.1f (with X 1/%.1f)\n",
      r, $1, $2, s, $3, $4, $3 / $1, ($3 + $4) / ($1 + $2) }'
  round=$((round + 1))
done
