#!/bin/sh
# No file of the package is one that another Debian 12 package ships: its
# paths looked up in Debian's Contents index with apt-file, fetched into a
# folder of the test's own from the machine's Debian 12 sources (the
# machine's apt state is left alone). Exit 77 (skipped) when the index
# cannot be fetched.
# Usage: check_contents.sh DEB|FOLDER
set -u
# DEB may be the folder make deb left it in.
deb=$1
[ -d "$deb" ] && deb=$(ls "$deb"/vexa_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "no package at $deb"; exit 1; }
command -v apt-file >/dev/null || { echo "skipped: needs apt-file (Debian's)"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The machine's sources for bookworm only, and apt's state in $tmp.
mkdir -p "$tmp/sources.d" "$tmp/lists/partial" "$tmp/cache/archives/partial"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q bookworm "$f" && cp "$f" "$tmp/sources.d/"
done
[ -n "$(ls -A "$tmp/sources.d")" ] || { echo "skipped: no Debian 12 (bookworm) apt sources here"; exit 77; }
opts="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$tmp/sources.d
      -o Dir::State::Lists=$tmp/lists -o Dir::Cache=$tmp/cache -o Debug::NoLocking=1"
# shellcheck disable=SC2086
apt-get $opts -q update > "$tmp/update.log" 2>&1
set -- "$tmp"/lists/*Contents*
if [ ! -e "$1" ]; then
  echo "skipped: Debian's Contents index could not be fetched:"; tail -n 5 "$tmp/update.log"
  exit 77
fi

# Every file of the package, each looked up as it is (apt-file -D).
files=$(dpkg-deb -c "$deb" | grep -c '^-')
[ "$files" -gt 10 ] || { echo "the package lists $files files"; exit 1; }
# shellcheck disable=SC2086
found=$(apt-file $opts -D search "$deb" 2>&1)
status=$?
if [ $status -gt 1 ]; then echo "apt-file failed ($status): $found"; exit 1; fi
if [ -n "$found" ]; then
  echo "files another Debian 12 package ships:"; echo "$found"; exit 1
fi
echo "$files files, none in another Debian 12 package's Contents ($# indices)"
