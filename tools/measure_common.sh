# Shared by the measure_* scripts (sourced): a private Xvfb on a free display,
# and the CPU time of a process.

# Starts Xvfb, sets XVFB and DISPLAY, and goes into the folder WORK.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
  XVFB=$!
  while [ ! -s "$WORK/display" ]; do sleep 0.05; done
  export DISPLAY=":$(cat "$WORK/display")"
  cd "$WORK"
}

# CPU time of all the process's threads, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
