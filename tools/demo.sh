#!/usr/bin/env bash
# A whole store-and-forward story on this machine, told as it happens: a
# gateway (dlgp_sim) and its store process run; clients ask for replies
# through the store service and listen; the clients go away and their
# replies pile up in their store queues (the depth read from the queue files
# by sfctl); the clients come back and catch up, oldest first; the closing
# figures say what was made, stored, forwarded, lost and repeated. Stops
# what it started (also on Ctrl-C) and removes its files.
#
# usage: tools/demo.sh [KNOBS] [--keep DIR] BIN_DIR   (a messaging server at TAVRO_NATS_URL)
#        tools/demo.sh --check [KNOBS]   (the knobs checked, nothing run)
# --keep DIR: the demo's files (the clients' records, the gateway's state
# file, the logs) go to DIR, a new or empty directory, and stay there.
# Exit 0 when the story held, 1 when it did not, 2 when it could not run.
set -uo pipefail

OUTAGE_S=15  # the clients are away this long
RATE=400     # replies a second per client
SIZE=64      # bytes of each reply's string tag
CLIENTS=1
LIVE_S=3     # replies received live, once every request is in, before the clients go away
KEEP=""

usage() {
  cat <<'EOF'
usage: ./run demo [--outage SECONDS] [--rate N] [--size BYTES] [--clients N]

A gateway and its store process run; clients ask for replies and listen;
the clients go away for the outage and their replies pile up in the store
queues; they come back and catch up. The figures at the end: replies made,
stored, forwarded, lost, duplicates, order, time to catch up.

  --outage SECONDS  how long the clients are away (1-600, default 15)
  --rate N          replies a second per client, in steps of 10: one request
                    polled every 100 ms per 10 a second (10-2000, default 400)
  --size BYTES      bytes of each reply's string tag (1-65000, default 64)
  --clients N       clients, each with its own store queue (1-20, default 1)
  --keep DIR        keep the demo's files (records, state file, logs) in DIR,
                    a new or empty directory (for checking the figures)
  -h, --help        this text

The default story leaves a backlog of about 6000 replies to drain.
tools/demo.sh [KNOBS] BIN_DIR runs it against the server at TAVRO_NATS_URL.
EOF
}

# number NAME VALUE MIN MAX: VALUE when it is a whole number in range.
number() {
  if ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then
    echo "demo: $1 takes a whole number from $3 to $4, not \"$2\" (--help lists the knobs)" >&2
    exit 2
  fi
  printf '%s' "$((10#$2))"
}

CHECK_ONLY=0
BIN=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --check) CHECK_ONLY=1 ;;
    --outage|--rate|--size|--clients)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value (--help lists the knobs)" >&2; exit 2; }
      case $1 in
        --outage) OUTAGE_S=$(number "$1" "$2" 1 600) || exit 2 ;;
        --rate) RATE=$(number "$1" "$2" 10 2000) || exit 2 ;;
        --size) SIZE=$(number "$1" "$2" 1 65000) || exit 2 ;;
        --clients) CLIENTS=$(number "$1" "$2" 1 20) || exit 2 ;;
      esac
      shift ;;
    --keep)
      [ $# -ge 2 ] || { echo "demo: --keep needs a directory (--help lists the knobs)" >&2; exit 2; }
      KEEP=$2
      shift ;;
    -*) echo "demo: unknown option $1 (--help lists the knobs)" >&2; exit 2 ;;
    *) [ -z "$BIN" ] || { echo "demo: one BIN_DIR only" >&2; exit 2; }; BIN=$1 ;;
  esac
  shift
done
[ "$CHECK_ONLY" = 1 ] && exit 0
for p in tavro_client store_process dlgp_sim sfctl; do
  if [ -z "$BIN" ] || [ ! -x "$BIN/$p" ]; then
    echo "usage: $0 [KNOBS] BIN_DIR (with tavro_client, store_process, dlgp_sim, sfctl)" >&2
    exit 2
  fi
done
if [ -z "${TAVRO_NATS_URL:-}" ]; then
  echo "$0: TAVRO_NATS_URL is not set (./run demo starts a messaging server)" >&2
  exit 2
fi

DLGP=MYSVC
STORE=${DLGP}_ST
POLLS=$(((RATE + 9) / 10))
RATE=$((POLLS * 10))

if [ -n "$KEEP" ]; then
  mkdir -p "$KEEP" 2>/dev/null || { echo "demo: --keep $KEEP: cannot make the directory" >&2; exit 2; }
  [ -z "$(ls -A "$KEEP")" ] || { echo "demo: --keep $KEEP: the directory is not empty" >&2; exit 2; }
  WORK=$(cd "$KEEP" && pwd)
else
  WORK=$(mktemp -d /tmp/tavro-demo.XXXXXX)
fi
export TAVRO_DATA_DIR="$WORK/"
export TAVRO_LOG_DIR="$WORK/logs"
export TAVRO_DIAG=0
# A node of its own, so a second demo on the same server does not meet this one.
export TAVRO_NODE="DEMO$$"
mkdir -p "$TAVRO_LOG_DIR"
STORE_LOG="$TAVRO_LOG_DIR/$STORE.log"
TTY=0
[ -t 1 ] && TTY=1

GATEWAY="" STORE_PID=""
LISTENERS=()  # the clients' listeners while they run, by client
cleanup() {
  local pid pids=()
  for pid in "${LISTENERS[@]}" "$GATEWAY" "$STORE_PID"; do [ -n "$pid" ] && pids+=("$pid"); done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "$KEEP" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'printf "\n"; echo "demo: interrupted; stopping what it started"; exit 130' INT TERM

# line TEXT: a line that replaces the live one on a terminal; elsewhere
# only the final line of each stage is printed (by done_line).
line() { [ "$TTY" = 1 ] && printf '\r\033[K  %s' "$*"; }
done_line() { [ "$TTY" = 1 ] && printf '\r\033[K'; printf '  %s\n' "$*"; }

fail() {
  [ "$TTY" = 1 ] && printf '\n'
  printf 'DEMO FAILED: %s\n' "$*"
  [ -f "$STORE_LOG" ] && { echo "last lines of the store log:"; tail -8 "$STORE_LOG"; }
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

now_ms() { date +%s%3N; }
# secs MS: milliseconds as seconds with one decimal.
secs() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }

client() { printf 'C%d' "$1"; }

# The records queued for the clients, from the queue files themselves:
# "TOTAL C1=n C2=n ...".
depths() {
  local out total=0 parts="" c n
  out=$("$BIN/sfctl" queues --data-dir "$WORK") || return 1
  for c in $(seq 1 "$CLIENTS"); do
    n=$(sed -n "s/^queue=TAVRO_STORE_$TAVRO_NODE\.$(client "$c") records=\([0-9]*\) .*/\1/p" \
      <<<"$out")
    n=${n:-0}
    total=$((total + n))
    parts+=" $(client "$c")=$n"
  done
  printf '%s%s' "$total" "$parts"
}

# listen CLIENT ARGS...: starts the client's listener in the background.
listen() {
  local c=$1 name; shift
  name=$(client "$c")
  "$BIN/tavro_client" listen --service "$name" --record "$WORK/$name.rec" --quiet "$@" \
    >>"$WORK/$name.out" 2>&1 &
  LISTENERS[$c]=$!
  wait_until 10 grep -q '^listening as' "$WORK/$name.out" ||
    fail "the listener of $name did not start: $(tail -3 "$WORK/$name.out")"
}

# stop_listeners: SIGTERM to each, which then prints its summary.
stop_listeners() {
  local c
  for c in "${!LISTENERS[@]}"; do kill -TERM "${LISTENERS[$c]}" 2>/dev/null; done
  for c in "${!LISTENERS[@]}"; do wait "${LISTENERS[$c]}" 2>/dev/null; done
  LISTENERS=()
}

# received: replies on record, all clients.
received() { cat "$WORK"/C*.rec 2>/dev/null | wc -l; }

printf 'store-and-forward demo: %d client(s), %d replies/s each, %d-byte strings, %d s outage\n' \
  "$CLIENTS" "$RATE" "$SIZE" "$OUTAGE_S"

"$BIN/dlgp_sim" "$DLGP" --string-size "$SIZE" >"$WORK/dlgp_sim.out" 2>&1 &
GATEWAY=$!
"$BIN/store_process" "$DLGP" >"$WORK/store_process.out" 2>&1 &
STORE_PID=$!
wait_until 15 "$BIN/tavro_client" ping "$TAVRO_NODE" "$DLGP" || fail "the gateway does not answer"
wait_until 15 "$BIN/tavro_client" ping "$TAVRO_NODE" "$STORE" || fail "the store does not answer"
done_line "gateway $DLGP and store $STORE up on node $TAVRO_NODE"

# ask CLIENT: the client's GET requests through the store service, one
# per list, from one tavro_client run; its failure leaves a file behind.
ask() {
  "$BIN/tavro_client" get "$DLGP" --from "$(client "$1")" --list-id 1 --lists "$POLLS" \
    --frequency 1 --tag CNT.SEQ --tag STR.STATE >/dev/null 2>"$WORK/get.$1.err" &&
    rm -f "$WORK/get.$1.err"
}

for c in $(seq 1 "$CLIENTS"); do listen "$c"; done
# The live phase runs from the first request to the listeners' stop: the
# replies of the first requests come in while the others are sent.
LIVE_START=$(now_ms)
LISTS=$((CLIENTS * POLLS))
ASKING=()  # the clients' requests under way (a bare wait would wait for the listeners too)
for c in $(seq 1 "$CLIENTS"); do
  ask "$c" &
  ASKING+=($!)
done
line "asking for replies: $LISTS lists of $CLIENTS client(s)"
wait "${ASKING[@]}"
for f in "$WORK"/get.*.err; do
  [ -e "$f" ] && fail "a GET request was not taken: $(cat "$f")"
done
ASKED_MS=$(($(now_ms) - LIVE_START))
for s in $(seq 1 "$LIVE_S"); do
  sleep 1
  line "clients listening, $(secs $(($(now_ms) - LIVE_START))) s: $(received) replies received live"
done
stop_listeners
LIVE_MS=$(($(now_ms) - LIVE_START))
LIVE=$(received)
[ "$LIVE" -gt 0 ] || fail "no reply reached a client"
done_line "$(printf 'clients listening: %d replies received live in %s s (%d replies/s; the %d requests took %s s)' \
  "$LIVE" "$(secs "$LIVE_MS")" $((LIVE * 1000 / LIVE_MS)) "$LISTS" "$(secs "$ASKED_MS")")"
START=$(now_ms)
PEAK=0
while :; do
  elapsed=$(($(now_ms) - START))
  [ "$elapsed" -ge $((OUTAGE_S * 1000)) ] && break
  D=$(depths) || fail "sfctl could not read the store queues"
  PEAK=${D%% *}
  line "clients away $((elapsed / 1000))/${OUTAGE_S} s: queued ${D%% *} replies (${D#* })"
  sleep 0.5
done
D=$(depths)
PEAK=${D%% *}
AWAY=$PEAK
done_line "clients away ${OUTAGE_S} s: $AWAY replies queued in the store (${D#* })"
[ "$PEAK" -gt 0 ] || fail "nothing was queued while the clients were away"

for c in $(seq 1 "$CLIENTS"); do listen "$c" --resume; done
START=$(now_ms)
LAST_T=$START
LAST_D=$PEAK
RATE_NOW=0
CAUGHT_MS=""
# Caught up: no more queued than the live replies of a tenth of a second.
FLOOR=$((POLLS * CLIENTS))
LIMIT_MS=$(((OUTAGE_S * 4 + 60) * 1000))
while :; do
  sleep 0.5
  D=$(depths) || fail "sfctl could not read the store queues"
  T=$(now_ms)
  left=${D%% *}
  # Replies keep coming until each forwarder finds its client back.
  [ "$left" -gt "$PEAK" ] && PEAK=$left
  if [ $((T - LAST_T)) -gt 0 ] && [ "$left" -lt "$LAST_D" ]; then
    RATE_NOW=$(((LAST_D - left) * 1000 / (T - LAST_T)))
  fi
  LAST_T=$T
  LAST_D=$left
  if [ "$left" -le "$FLOOR" ]; then
    CAUGHT_MS=$((T - START))
    break
  fi
  [ $((T - START)) -gt "$LIMIT_MS" ] && fail "the clients did not catch up in $((LIMIT_MS / 1000)) s ($left left)"
  eta="-"
  [ "$RATE_NOW" -gt 0 ] && eta="~$(((left * 10 / RATE_NOW + 5) / 10)) s"
  line "catching up: $left of $PEAK left, queue shrinking at $RATE_NOW replies/s, $eta to go"
done
DRAIN_RATE=$(((PEAK - left) * 1000 / (CAUGHT_MS > 0 ? CAUGHT_MS : 1)))
done_line "$(printf 'caught up in %s s: %d queued at the peak, %d drained at %d replies/s net of the live ones' \
  "$(secs "$CAUGHT_MS")" "$PEAK" $((PEAK - left)) "$DRAIN_RATE")"

# The gateway stops making replies, the store forwards what it holds, then
# the clients stop and count.
sleep 1
kill -TERM "$GATEWAY"
wait "$GATEWAY" 2>/dev/null
GATEWAY=""
wait_until 30 test "$(depths | cut -d' ' -f1)" = 0 || fail "the store queues did not empty"
sleep 0.5
stop_listeners

MADE=$(sed -n 's/^ *"seq": *\([0-9]*\).*/\1/p' "$WORK/dlgp_sim_$DLGP.state" |
  awk '{ s += $1 } END { print s + 0 }')
RECEIVED=0 DUPS=0 OOO=0 GAPS=0 FROM_ST=0 FROM_FW=0
for c in $(seq 1 "$CLIENTS"); do
  out="$WORK/$(client "$c").out"
  n=0
  while read -r s; do
    RECEIVED=$((RECEIVED + $(field received "$s")))
    DUPS=$((DUPS + $(field duplicates "$s")))
    OOO=$((OOO + $(field out_of_order "$s")))
    GAPS=$((GAPS + $(field missing "$s")))
    FROM_ST=$((FROM_ST + $(field from_store "$s")))
    FROM_FW=$((FROM_FW + $(field from_forward "$s")))
    n=$((n + 1))
  done < <(grep '^summary:' "$out")
  [ "$n" = 2 ] || fail "the listener of $(client "$c") gave no summary: $(tail -3 "$out")"
done
UNIQUE=$((RECEIVED - DUPS))
LOST=$((MADE - UNIQUE))
REFUSED=$(grep -c 'dlgp_sim: reply not sent' "$TAVRO_LOG_DIR/$DLGP.log" 2>/dev/null)

ORDER="yes"
[ "$OOO" = 0 ] && [ "$GAPS" = 0 ] || ORDER="NO ($OOO out of order, $GAPS missing)"
echo "figures"
printf '  replies made by the gateway   %d\n' "$MADE"
printf '  received live                 %d in %s s\n' "$LIVE" "$(secs "$LIVE_MS")"
printf '  queued while away (peak)      %d (%d when the clients came back)\n' "$PEAK" "$AWAY"
printf '  received by the clients       %d (%d from %s, %d from %s_FW)\n' "$RECEIVED" \
  "$FROM_ST" "$STORE" "$FROM_FW" "$DLGP"
printf '  lost                          %d\n' "$LOST"
printf '  duplicates                    %d\n' "$DUPS"
printf '  order kept                    %s\n' "$ORDER"
printf '  time to catch up              %s s\n' "$(secs "$CAUGHT_MS")"

[ "${REFUSED:-0}" = 0 ] || fail "the gateway could not hand some replies to the store"
[ "$LOST" = 0 ] || fail "$LOST replies were lost"
[ "$ORDER" = yes ] || fail "replies came out of order or with gaps"
echo "the story held: every reply arrived once or more, oldest first, none lost"
exit 0
