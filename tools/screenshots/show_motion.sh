#!/bin/sh
# Makes docs/images/show.webp, the moving picture of the show in the README:
# the real intro, headless, with No sound chosen in the music menu ("p"),
# recorded losslessly by the virtual PC's own recorder (VPC_RECORD, .mkv).
# FFmpeg's command-line tool then takes three seconds from 1.5 s into the
# show (the colour rotation and the scroller), every third frame (23.4 per
# second), at 480x360 by nearest neighbour from the recording's 1440x1080,
# and writes an animated WebP, lowering its quality until it is under 2 MB.
#
#   tools/screenshots/show_motion.sh            uses dist/ (built with make if needed)
#   DIST=build/x/dist tools/screenshots/show_motion.sh
set -eu
. "$(dirname "$0")/common.sh"
out=$repo/docs/images/show.webp
limit=2000000

command -v ffmpeg >/dev/null || { echo "needs ffmpeg (tools/packages/record.txt)" >&2; exit 1; }
setup intro
copy_intro_data

cd "$work"
VPC_FRONTEND=headless VPC_RECORD="$work/show.mkv" VPC_KEYS="p wait:5000 x wait:500 y" \
  "$dist/intro" >/dev/null 2>&1
for quality in 70 60 50 40 30; do
  ffmpeg -v error -y -ss 1.5 -t 3 -i show.mkv -an \
    -vf "fps=70.086/3,scale=480:360:flags=neighbor" \
    -c:v libwebp_anim -lossless 0 -quality "$quality" -compression_level 4 -loop 0 show.webp
  if [ "$(wc -c <show.webp)" -lt "$limit" ]; then break; fi
done
mkdir -p "$(dirname "$out")"
cp show.webp "$out"
echo "wrote $out ($(wc -c <"$out") bytes, quality $quality)"
