#!/bin/sh
# The manual pages render without a warning, have the NAME line whatis reads,
# and document every setting --help lists.
# Usage: check_man_pages.sh MAN_DIR DIST_DIR
set -u
man_dir=$1 dist=$2
status=0
for program in intro appform; do
  page=$man_dir/$program.1
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then echo "$page: groff warns: $warnings"; status=1; fi
  if ! lexgrog "$page" | grep -q "\"$program - "; then
    echo "$page: no NAME line for whatis: $(lexgrog "$page")"; status=1
  fi
  if ! gzip -dc "$page.gz" | cmp -s - "$page"; then echo "$page.gz is not $page"; status=1; fi
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  names=$(ASAN_OPTIONS=detect_leaks=0 "$dist/$program" --help | sed -n 's/^  \(VPC_[A-Z_]*\)=.*/\1/p')
  [ -n "$names" ] || { echo "$program --help lists no setting"; status=1; }
  for name in $names; do
    echo "$text" | grep -q "^ *$name=" || { echo "$page: no entry for $name"; status=1; }
  done
  for part in SYNOPSIS OPTIONS ENVIRONMENT "KEY SCRIPT" "EXIT STATUS" --help --version wait:MS; do
    echo "$text" | grep -q -- "$part" || { echo "$page: no $part"; status=1; }
  done
done
# The inbox's page is written by hand.
page=$man_dir/vexa-inbox.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then echo "$page: groff warns: $warnings"; status=1; fi
if ! lexgrog "$page" | grep -q '"vexa-inbox - '; then
  echo "$page: no NAME line for whatis: $(lexgrog "$page")"; status=1
fi
if ! gzip -dc "$page.gz" | cmp -s - "$page"; then echo "$page.gz is not $page"; status=1; fi
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
for part in SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" serve passwd list show export delete import \
  --listen --database --site --max-per-hour --max-size /api/answers/ART.VXA; do
  echo "$text" | grep -q -- "$part" || { echo "$page: no $part"; status=1; }
done
exit $status
