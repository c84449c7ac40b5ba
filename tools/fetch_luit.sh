#!/bin/sh
# Unpacks Debian's luit 2.0 (it converts code page 437, bookworm's x11-utils
# luit 1.1.1 does not) into $1 without installing it: the package conflicts
# with x11-utils. Leaves nothing and says why when it cannot.
set -u
dest=$1
work=$(mktemp -d) || exit 0
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 0
if ! apt-get download luit >/dev/null 2>&1; then
  apt-get update -qq >/dev/null 2>&1 && apt-get download luit >/dev/null 2>&1
fi
deb=$(ls luit_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  echo "fetch_luit: apt-get download luit failed; the code page 437 tmux tests will fail" >&2
  exit 0
fi
mkdir -p "$dest" && dpkg -x "$deb" "$dest"
