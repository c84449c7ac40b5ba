#!/bin/sh
# fetch_openmpt.sh DIR: Debian's libopenmpt source package, unpacked into
# DIR/source (needs a deb-src entry for the Debian archive; make web adds one).
set -e
rm -rf "$1"
mkdir -p "$1"
cd "$1"
apt-get source -qq libopenmpt 2>&1 | grep -v 'unsandboxed' >&2 || true
for dir in libopenmpt-*/; do
  [ -f "$dir/libopenmpt/libopenmpt.hpp" ] && mv "$dir" source
done
[ -f source/libopenmpt/libopenmpt.hpp ] || { echo "fetch_openmpt.sh: no libopenmpt source (is there a deb-src entry?)" >&2; exit 1; }
