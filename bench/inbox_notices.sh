#!/bin/sh
# The inbox's answers a second with notices off and then on (a mail and a
# hook POST per answer, to loopback receivers that take them all), in one
# run, with wrk on loopback; then how long the notices took to drain.
# Usage: bench/inbox_notices.sh DIST_DIR TEMPLATE [SECONDS] [CONNECTIONS] [DATABASE_URL]
#   TEMPLATE: an ART.VXA answer file (vexa-inbox export gives some); each
#   request sends it with a handle of its own. DATABASE_URL: an empty
#   PostgreSQL database to use instead of a fresh SQLite file per run (it is
#   emptied between runs).
set -eu
dist=$1 template=$2 seconds=${3:-10} connections=${4:-32} pg=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
receivers_pid=
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  [ -n "$receivers_pid" ] && kill "$receivers_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/received"
/usr/bin/python3 "$here/../tests/inbox/notice_receivers.py" --out "$work/received" >"$work/ports" &
receivers_pid=$!
while ! grep -q hook "$work/ports" 2>/dev/null; do sleep 0.1; done
smtp=$(awk '/smtp/ {print $2}' "$work/ports")
hook=$(awk '/hook/ {print $2}' "$work/ports")
echo "benchmark secret" >"$work/secret"

# run NAME [serve options...]: serve on a fresh database, wrk against it.
run() {
  name=$1
  shift
  if [ -n "$pg" ]; then
    database=$pg
    psql -q "$pg" -c "DROP TABLE IF EXISTS inbox_answers, inbox_state, inbox_sessions, inbox_outbox, inbox_schema" >/dev/null
  else
    database=sqlite:$work/$name.db
  fi
  "$dist/vexa-inbox" serve --listen 127.0.0.1:0 --database "$database" --max-per-hour 0 --max-size 0 \
    "$@" 2>"$work/$name.log" &
  serve_pid=$!
  while ! grep -q "listening on" "$work/$name.log" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log")
  echo "== notices $name: wrk -t4 -c$connections -d${seconds}s -s bench/inbox_notices.lua"
  TEMPLATE=$template wrk -t4 -c"$connections" -d"${seconds}s" -s "$here/inbox_notices.lua" \
    "http://127.0.0.1:$port/" | grep -E "Requests/sec|Latency|requests in|Non-2xx"
  stored=$("$dist/vexa-inbox" list --database "$database" | tail -n +2 | grep -c . || true)
  echo "answers stored: $stored"
}

run off
kill "$serve_pid"; wait "$serve_pid" 2>/dev/null || true; serve_pid=
run on --notify-mail sysop@example.org --smtp "smtp://127.0.0.1:$smtp" --mail-from inbox@example.org \
  --notify-url "http://127.0.0.1:$hook/" --notify-secret-file "$work/secret"
# The backlog: what the receivers took during the load and DRAIN seconds
# after (default 60).
sleep "${DRAIN:-60}"
echo "received after the load and ${DRAIN:-60} s: $(wc -l <"$work/received/mails.tsv") mails," \
  "$(wc -l <"$work/received/hooks.tsv") hook POSTs, of $stored answers"
