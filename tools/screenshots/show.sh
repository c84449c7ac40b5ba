#!/bin/sh
# Makes docs/images/show.png, the picture of the intro's show in the README:
# the real intro, headless, with No sound chosen in the music menu ("p"), the
# screen taken after 5 seconds of the show (350 frames at 70 Hz) and the show
# and end screen then ended with a key each. The 320x200 frame is doubled
# pixel for pixel (netpbm) so the single-pixel dots can be seen.
#
#   tools/screenshots/show.sh            uses dist/ (built with make if needed)
#   DIST=build/x/dist tools/screenshots/show.sh
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
dist=${DIST:-$repo/dist}
out=$repo/docs/images/show.png

if [ ! -x "$dist/intro" ] && [ -z "${DIST:-}" ]; then
  make -C "$repo" build
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in intro1.da1 intro1.da2 intro1.da3; do
  if [ -f "$dist/$f" ]; then cp "$dist/$f" "$work/"; fi
done

cd "$work"
VPC_FRONTEND=headless VPC_KEYS="p wait:5000 snap:$work/show.png x wait:2000 y" "$dist/intro" >/dev/null
mkdir -p "$(dirname "$out")"
pngtopnm "$work/show.png" | pamenlarge 2 | pnmtopng >"$out"
echo "wrote $out"
