#!/bin/sh
# Makes docs/images/show.png, the picture of the intro's show in the README:
# the real intro, headless, with No sound chosen in the music menu ("p"). The
# screen is taken 4.5 seconds into the show (315 frames at 70 Hz), when the
# board's name passes the stretch of the wave where the glyphs stand upright;
# a key then ends the show and another the end screen. The 320x200 frame is
# doubled pixel for pixel (netpbm) so that the single-pixel dots can be seen.
#
#   tools/screenshots/show.sh            uses dist/ (built with make if needed)
#   DIST=build/x/dist tools/screenshots/show.sh
set -eu
. "$(dirname "$0")/common.sh"
out=$repo/docs/images/show.png

setup intro
copy_intro_data

cd "$work"
VPC_FRONTEND=headless VPC_KEYS="p wait:4500 snap:$work/show.png x wait:2000 y" "$dist/intro" >/dev/null
mkdir -p "$(dirname "$out")"
pngtopnm "$work/show.png" | pamenlarge 2 | pnmtopng >"$out"
echo "wrote $out"
