#!/usr/bin/env bash
# A whole store-and-forward story on this machine, told as it happens:
# a gateway (dlgp_sim) and its store process run; a client asks for
# replies through the store service and listens; the client goes away and
# its replies pile up in its store queue; the client comes back and
# receives every stored reply, oldest first and without a gap, then the
# live ones. Prints the figures, stops what it started, removes its files.
#
# usage: tools/demo.sh BIN_DIR     (a messaging server at TAVRO_NATS_URL)
# Exit 0 when the story held, 1 when it did not, 2 when it could not run.
set -uo pipefail

BIN=${1:-}
if [ -z "$BIN" ] || [ ! -x "$BIN/tavro_client" ] || [ ! -x "$BIN/store_process" ] ||
  [ ! -x "$BIN/dlgp_sim" ]; then
  echo "usage: $0 BIN_DIR (with tavro_client, store_process and dlgp_sim in it)" >&2
  exit 2
fi
if [ -z "${TAVRO_NATS_URL:-}" ]; then
  echo "$0: TAVRO_NATS_URL is not set (./run demo starts a messaging server)" >&2
  exit 2
fi

DLGP=MYSVC
STORE=${DLGP}_ST
CLIENT=TAVRO_CLIENT
LIVE_S=4    # replies received live before the client goes away
OUTAGE_S=8  # the client is away this long
RESUME_S=8  # the client listens this long after it came back

WORK=$(mktemp -d /tmp/tavro-demo.XXXXXX)
export TAVRO_DATA_DIR="$WORK/"
export TAVRO_LOG_DIR="$WORK/logs"
export TAVRO_DIAG=1
# A node of its own, so a second demo on the same server does not meet this one.
export TAVRO_NODE="DEMO$$"
mkdir -p "$TAVRO_LOG_DIR"
RECORD="$WORK/received.txt"
STORE_LOG="$TAVRO_LOG_DIR/$STORE.log"

PIDS=()      # the gateway and the store process
LISTENER=""  # the client's listener while it runs
cleanup() {
  local pid
  [ -n "$LISTENER" ] && PIDS+=("$LISTENER")
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

say() { printf '\n-- %s\n' "$*"; }
fail() {
  printf '\nDEMO FAILED: %s\n' "$*"
  [ -f "$STORE_LOG" ] && { echo "last lines of the store log:"; tail -20 "$STORE_LOG"; }
  exit 1
}

# field NAME LINE: the value of NAME=... in a summary line.
field() { sed -n "s/.*[ :]$1=\([0-9]*\).*/\1/p" <<<"$2"; }

# wait_until SECONDS COMMAND...: polls the command every 0.2 s.
wait_until() {
  local tries=$(($1 * 5)); shift
  for _ in $(seq 1 "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

# The record count of the client's store queue in the queue status file.
queue_depth() {
  local f="$WORK/queue_status.json"
  [ -f "$f" ] || return 1
  tr -d '\n ' <"$f" | grep -o "\"name\":\"TAVRO_STORE_$TAVRO_NODE\.$CLIENT\",\"records\":[0-9]*" |
    sed 's/.*://' ||
    tr -d '\n ' <"$f" | grep -o '"records":[0-9]*' | head -1 | sed 's/.*://'
}

# listen LOG ARGS...: starts the client's listener in the background.
listen() {
  local log=$1; shift
  "$BIN/tavro_client" listen --record "$RECORD" --quiet "$@" >"$log" 2>&1 &
  LISTENER=$!
  wait_until 10 grep -q '^listening as' "$log" || fail "the listener did not start: $(cat "$log")"
}

say "gateway $DLGP and its store process on node $TAVRO_NODE (data in $WORK)"
"$BIN/dlgp_sim" "$DLGP" >"$WORK/dlgp_sim.out" 2>&1 &
PIDS+=($!)
"$BIN/store_process" "$DLGP" >"$WORK/store_process.out" 2>&1 &
PIDS+=($!)
wait_until 15 "$BIN/tavro_client" ping "$TAVRO_NODE" "$DLGP" || fail "the gateway does not answer"
wait_until 15 "$BIN/tavro_client" ping "$TAVRO_NODE" "$STORE" || fail "the store service does not answer"
echo "both answer"

say "the client listens as $CLIENT and asks for CNT.SEQ, RAMP.LEVEL, STR.STATE every second"
listen "$WORK/listen1.out"
"$BIN/tavro_client" get "$DLGP" --list-id 1 --frequency 10 \
  --tag CNT.SEQ --tag RAMP.LEVEL --tag STR.STATE || fail "the GET request was not taken"
sleep "$LIVE_S"

say "the client goes away"
kill -TERM "$LISTENER"
wait "$LISTENER"
LISTENER=""
FIRST=$(grep '^summary:' "$WORK/listen1.out")
[ -n "$FIRST" ] || fail "the listener gave no summary"
RUN1=$(field received "$FIRST")
echo "it had received $RUN1 replies live"
[ "$RUN1" -gt 0 ] || fail "no reply reached the client"

say "replies pile up in its store queue for ${OUTAGE_S} s"
for i in $(seq 2 2 "$OUTAGE_S"); do
  sleep 2
  DEPTH=$(queue_depth)
  echo "after ${i} s: queue status file says ${DEPTH:-(not written yet)} record(s) queued"
done

say "the client comes back (a new process on the same service name)"
listen "$WORK/listen2.out" --resume --seconds "$RESUME_S"
wait "$LISTENER"
LISTENER=""
SECOND=$(grep '^summary:' "$WORK/listen2.out")
[ -n "$SECOND" ] || fail "the second listener gave no summary"

# What the store process says about the episode, and where it ended.
EPISODE=$(grep -E 'message transaction # to retry|1rst time success|SnF episode ends' "$STORE_LOG")
REFERENCE=$(grep '1rst time success' "$STORE_LOG" | tail -1 | sed -n 's/.*last queued \[\([0-9]*\)\].*/\1/p')
RETRY=$(grep 'message transaction # to retry' "$STORE_LOG" | tail -1 | sed -n 's/.*to retry \[\([0-9]*\)\].*/\1/p')

# Replies of the second run: caught up (queued during the outage) or live.
CAUGHT=0
LIVE=0
if [ -n "$REFERENCE" ]; then
  read -r CAUGHT LIVE < <(tail -n "$(field received "$SECOND")" "$RECORD" |
    awk -v ref="$REFERENCE" '{ split($3, t, "="); if (t[2] + 0 <= ref + 0) c++; else l++ }
                             END { print c + 0, l + 0 }')
fi
COUNTERS=$(sed -n 's/.* CNT\.SEQ=\([0-9-]*\).*/\1/p' "$RECORD" | tr '\n' ' ')

say "what the client received"
printf '  live before the outage:   %s\n' "$RUN1"
printf '  after it came back:       %s (%s caught up from the store queue, %s live)\n' \
  "$(field received "$SECOND")" "$CAUGHT" "$LIVE"
printf '  sent from %s / %s:   %s / %s\n' "$STORE" "${DLGP}_FW" \
  "$(field from_store "$SECOND")" "$(field from_forward "$SECOND")"
printf '  gaps in CNT.SEQ:          %s (values missing: %s)\n' "$(field gaps "$SECOND")" \
  "$(field missing "$SECOND")"
printf '  out of order:             %s\n' "$(field out_of_order "$SECOND")"
printf '  duplicates:               %s\n' "$(field duplicates "$SECOND")"
printf '  CNT.SEQ as received:      %s\n' "$COUNTERS"
say "the SnF episode in the store log"
echo "${EPISODE:-(no episode lines)}"

[ -n "$RETRY" ] || fail "the store log shows no failed send: the outage was not seen"
[ -n "$REFERENCE" ] || fail "the store log shows no first successful resend"
grep -q 'SnF episode ends' "$STORE_LOG" || fail "the SnF episode did not end"
[ "$(field gaps "$SECOND")" = 0 ] || fail "the counter has gaps"
[ "$(field out_of_order "$SECOND")" = 0 ] || fail "replies came out of order"
[ "$CAUGHT" -gt 0 ] || fail "no stored reply was caught up"
[ "$LIVE" -gt 0 ] || fail "no live reply followed the catch-up"
say "the story held: every stored reply arrived, oldest first, with no gap, then the live ones"
exit 0
