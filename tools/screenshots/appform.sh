#!/bin/sh
# Makes docs/images/menu.png and docs/images/form.png, the README pictures of
# appform: the real program, headless, in an empty folder, with a key script
# that ends in a snapshot; Ctrl-Break then ends it (exit code 255).
#
#   tools/screenshots/appform.sh            uses dist/ (built with make if needed)
#   DIST=build/x/dist tools/screenshots/appform.sh
set -eu
. "$(dirname "$0")/common.sh"
out=$repo/docs/images

setup appform
mkdir -p "$out"

snap() {
  status=0
  (cd "$work" && VPC_FRONTEND=headless VPC_KEYS="$1 ctrl-break" "$dist/appform") >/dev/null || status=$?
  if [ "$status" -ne 255 ]; then
    echo "appform ended with $status, not 255 (Ctrl-Break)" >&2
    exit 1
  fi
}

# The menu after one Down: the coder item lit.
snap "down idle snap:$out/menu.png"
# The artist form after the notice, half filled in, the cursor in the data line.
snap "enter idle x idle \"Zed\" enter \"Zoe Dee\" enter \"Ohio\" enter \"19\" enter \"614\" \"555\" idle snap:$out/form.png"
echo "wrote $out/menu.png and $out/form.png"
