#!/bin/sh
# The show in a private tmux server with an attached client: CPU of the
# program and of the tmux server, and the stream's figures as the front end
# counts them (VPC_VERBOSE), over SECONDS of the show.
#   tools/measure_terminal.sh [DIST] [SECONDS] [COLUMNS] [ROWS] [ENV...]
# e.g. tools/measure_terminal.sh build/bench/dist 10 200 60 VPC_TERMINAL_RATE=0
set -eu
. "$(dirname "$0")/measure_common.sh"
dist=$(cd "${1:-dist}" && pwd)
seconds=${2:-10}
columns=${3:-80}
rows=${4:-25}
[ $# -ge 4 ] && shift 4 || shift $#
extra="$*"
work=$(mktemp -d)
sock="vexa-measure-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "${client:-}" ] && kill "$client" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$dist"/intro1.da* "$work"/
tmux -L "$sock" -f /dev/null new-session -d -x "$columns" -y "$rows" \
  "cd $work && env VPC_FRONTEND=terminal VPC_VERBOSE=1 VPC_STATS=$work/stats COLORTERM=truecolor $extra $dist/intro 2> err.txt; sleep 60"
tmux -L "$sock" set -g status off >/dev/null
# An attached client of the same size, so that the server draws for it.
sleep $((seconds + 30)) | script -qfc "stty cols $columns rows $rows; tmux -L $sock attach" /dev/null > /dev/null 2>&1 &
client=$!
sleep 1.5
tmux -L "$sock" send-keys p
sleep 1
server=$(tmux -L "$sock" display -p '#{pid}')
program=$(pgrep -n -x intro -P "$(tmux -L "$sock" display -p '#{pane_pid}')" || true)
# CPU in nanoseconds from the threads' schedstat (measure_common.sh).
s0=$(cpu_ns "$server"); p0=$(cpu_ns "$program"); t0=$(date +%s.%N)
touch "$work/stats"; lines0=$(wc -l < "$work/stats")

# The stream's figures from the stats lines of the show's seconds (up to
# line lines1), and what the front end said at its end.
stream_report() {
  # Each second of the show: frames drawn, and the gaps between them in retraces.
  sed -n "$((lines0 + 1)),${lines1}p" "$work/stats" | awk '
    NR > 1 { n = $3 - frames; if (fmin == "" || n < fmin) fmin = n; if (n > fmax) fmax = n
             if ($6 > gworst) gworst = $6; if (gbest == "" || $5 < gbest) gbest = $5 }
    { frames = $3 }
    END { printf "frames drawn a second: %d-%d; gaps between frames: %d-%d retraces\n", fmin, fmax, gbest, gworst }'
  cat "$work/err.txt"
  if [ -n "${SHOW_STATS:-}" ]; then cat "$work/stats"; fi
}

sleep "$seconds"
lines1=$(wc -l < "$work/stats")
if [ -z "$program" ] || ! [ -d "/proc/$program" ]; then
  echo "the program ended:"
  stream_report
  exit 1
fi
s1=$(cpu_ns "$server"); p1=$(cpu_ns "$program"); t1=$(date +%s.%N)
clients=$(tmux -L "$sock" list-clients -F '#{client_width}x#{client_height}')
tmux -L "$sock" send-keys x
sleep 1
tmux -L "$sock" send-keys y
sleep 0.5
awk -v s="$((s1 - s0))" -v p="$((p1 - p0))" -v t0="$t0" -v t1="$t1" -v c="$columns" -v r="$rows" 'BEGIN {
  wall = t1 - t0
  printf "%dx%d: tmux server %.1f%% of a core, program %.1f%%\n", c, r, s / 1e7 / wall, p / 1e7 / wall
}'
echo "attached clients: $clients"
stream_report
