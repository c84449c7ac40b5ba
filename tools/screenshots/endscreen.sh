#!/bin/sh
# Makes docs/images/endscreen.png, the picture of the intro's end screen in
# the README: the real intro, headless, with No sound chosen in the music menu
# ("p"), the show ended by a key after 600 ms, and the screen taken 3150 ms
# later, well into the colour rotation that follows the 1280 ms fade-in, in
# the picture's colours as the end screen shows them most of the time (its own
# colours only last to the end of the fade), with its blinking line in the
# visible half of its blink. A last key ends the program.
#
#   tools/screenshots/endscreen.sh            uses dist/ (built with make if needed)
#   DIST=build/x/dist tools/screenshots/endscreen.sh
set -eu
. "$(dirname "$0")/common.sh"
out=$repo/docs/images/endscreen.png

setup intro
copy_intro_data

cd "$work"
VPC_FRONTEND=headless VPC_KEYS="p wait:600 x wait:3150 snap:$work/endscreen.png wait:100 y" \
  "$dist/intro" >/dev/null
mkdir -p "$(dirname "$out")"
cp "$work/endscreen.png" "$out"
echo "wrote $out"
