#!/bin/sh
# The package on a standard Debian 12: a fresh minbase root (debootstrap,
# from the machine's own Debian mirror) that first gets manpages and
# man-db, then the package with apt. It must install over them; every
# manual page a program names must be found by man and be the package's
# own; intro(1) stays manpages'; the units verify in that root. Exit 77
# (skipped) where debootstrap or chroot cannot run. Nothing is kept.
# Usage: check_fresh_root.sh DEB|FOLDER
set -u
# DEB may be the folder make deb left it in.
deb=$1
[ -d "$deb" ] && deb=$(ls "$deb"/vexa_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "no package at $deb"; exit 1; }
for tool in debootstrap chroot; do
  command -v $tool >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: debootstrap and chroot need root"; exit 77; }

# The mirror of the machine's first Debian 12 source.
mirror=
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^Suites:.*bookworm' "$f" || continue
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' "$f" | head -n 1)
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  mirror=$(grep -h '^deb .* bookworm' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '{ for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }')
fi
[ -n "$mirror" ] || { echo "skipped: no Debian 12 mirror in the machine's apt sources"; exit 77; }

root=$(mktemp -d) || exit 1
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"
log=$root.log
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" > "$log" 2>&1; then
  if grep -q -i -E 'not permitted|cannot|unable to (resolve|fetch)|failed to' "$log"; then
    echo "skipped: debootstrap could not make a root here:"; tail -n 5 "$log"; rm -f "$log"; exit 77
  fi
  echo "debootstrap failed:"; tail -n 20 "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"

# Only the machine's apt sources (for bookworm) and CA certificates go in.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q bookworm "$f" && cp "$f" "$root/etc/apt/sources.list.d/"
done
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
status=0
fail() { echo "$*"; status=1; }

in_root apt-get -q update > "$root/apt.log" 2>&1 || { cat "$root/apt.log"; exit 1; }
in_root apt-get -q install -y --no-install-recommends manpages man-db >> "$root/apt.log" 2>&1 ||
  { tail -n 20 "$root/apt.log"; exit 1; }
cp "$deb" "$root/tmp/vexa.deb"
if ! in_root apt-get -q install -y --no-install-recommends /tmp/vexa.deb > "$root/install.log" 2>&1; then
  echo "apt could not install the package over manpages and man-db:"; tail -n 20 "$root/install.log"
  exit 1
fi
grep -i -E 'trying to overwrite|^(dpkg|vexa).*warning' "$root/install.log" && fail "the install warned"

# The commands, their pages, and every page a program's help names.
for page in vexa-intro vexa-appform vexa-inbox; do
  in_root man -w "$page" > /dev/null 2>&1 || fail "man -w $page finds nothing"
done
for program in vexa-intro vexa-appform vexa-inbox; do
  help=$(in_root "/usr/bin/$program" --help 2>&1)
  [ -n "$help" ] || fail "$program --help printed nothing"
  for named in $(echo "$help" | grep -o 'See [a-z0-9-]*([0-9])' | sed 's/See \(.*\)(\(.\))/\2:\1/'); do
    section=${named%%:*} name=${named#*:}
    path=$(in_root man -w "$section" "$name" 2>/dev/null)
    owner=$(in_root dpkg -S "$path" 2>/dev/null | cut -d: -f1)
    [ "$owner" = vexa ] ||
      fail "$program names $name($section), which man finds as '${path:-nothing}' of '${owner:-no package}'"
  done
done
owner=$(in_root dpkg -S "$(in_root man -w intro)" 2>/dev/null | cut -d: -f1)
[ "$owner" = manpages ] || fail "man intro no longer shows manpages' intro(1) but ${owner:-nothing}"

# The inbox's user and state folder, from the postinst.
in_root getent passwd vexa-inbox > /dev/null || fail "no vexa-inbox user"
state=$(in_root stat -c %U:%a /var/lib/vexa-inbox 2>&1)
[ "$state" = vexa-inbox:700 ] || fail "/var/lib/vexa-inbox is $state"

# The units as the package installed them, verified by that root's own
# systemd (its man finds the pages their Documentation names).
in_root apt-get -q install -y --no-install-recommends systemd > "$root/systemd.log" 2>&1 ||
  { tail -n 20 "$root/systemd.log"; exit 1; }
for unit in vexa-inbox.service vexa-door.socket vexa-door@.service; do
  if ! out=$(in_root systemd-analyze verify "/lib/systemd/system/$unit" 2>&1); then
    fail "systemd-analyze verify $unit fails: $out"
  elif [ -n "$out" ]; then
    fail "systemd-analyze verify $unit says: $out"
  fi
done
[ $status = 0 ] && echo "installed over manpages and man-db; pages, help, user and units as they should be"
exit $status
