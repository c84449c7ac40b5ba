#!/bin/sh
# The manual pages render without a warning, have the NAME line whatis reads,
# and document every setting --help lists; vexa-inbox's page, written by
# hand, names every command and option.
# Usage: check_man_pages.sh MAN_DIR DIST_DIR
set -u
man_dir=$1 dist=$2
status=0

# check_page PAGE PART...: the page renders cleanly, whatis reads its NAME,
# its .gz is the same page, and the rendered text holds every PART. Leaves the
# text in $text.
check_page() {
  name=$1
  shift
  page=$man_dir/$name.1
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then echo "$page: groff warns: $warnings"; status=1; fi
  if ! lexgrog "$page" | grep -q "\"$name - "; then
    echo "$page: no NAME line for whatis: $(lexgrog "$page")"; status=1
  fi
  if ! gzip -dc "$page.gz" | cmp -s - "$page"; then echo "$page.gz is not $page"; status=1; fi
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  for part in "$@"; do
    echo "$text" | grep -q -- "$part" || { echo "$page: no $part"; status=1; }
  done
}

# The programs' pages are named after the installed commands, vexa-intro and
# vexa-appform.
for program in intro appform; do
  check_page "vexa-$program" SYNOPSIS OPTIONS ENVIRONMENT "KEY SCRIPT" "EXIT STATUS" --help --version wait:MS
  names=$(ASAN_OPTIONS=detect_leaks=0 "$dist/$program" --help | sed -n 's/^  \(VPC_[A-Z_]*\)=.*/\1/p')
  [ -n "$names" ] || { echo "$program --help lists no setting"; status=1; }
  for name in $names; do
    echo "$text" | grep -q "^ *$name=" || { echo "$page: no entry for $name"; status=1; }
  done
done
check_page vexa-inbox SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" serve passwd list show export delete \
  import --listen --database --site --max-per-hour --max-size --login-limit --session-seconds \
  /api/answers/ART.VXA
options=$(ASAN_OPTIONS=detect_leaks=0 "$dist/vexa-inbox" --help | grep -o -- '--[a-z-]*' | sort -u)
[ -n "$options" ] || { echo "vexa-inbox --help lists no option"; status=1; }
for option in $options; do
  echo "$text" | grep -q -- "$option" || { echo "$page: no $option, which --help names"; status=1; }
done
exit $status
