#!/bin/sh
# The web edition's figures and, in the same run, the native window's, so
# that the two CPU figures meet the same load on the machine:
#   tools/measure_web.sh [dist-web] [dist] [seconds] [before-dist-web]
# dist-web from make web, dist from make (the native intro for the window);
# before-dist-web, an earlier build's web edition, is measured in turns with
# dist-web for the show's CPU before and after a change.
set -eu
cd "$(dirname "$0")/.."
WEB=${1:-dist-web}
DIST=${2:-dist}
SECONDS_SHOWN=${3:-20}
node tools/measure_web.mjs "$WEB" build/web/web/wasm "$SECONDS_SHOWN" ${4:+"$4"}
echo
echo "native window, same run:"
tools/measure_window.sh "$DIST" "$SECONDS_SHOWN"
