#!/usr/bin/env bash
# What other destinations' trouble costs a healthy client, through real
# processes on a nats-server of its own: a gateway (dlgp_sim MYSVC) and its
# store (store_process MYSVC -MAXQUEUEFILESIZE 1), a healthy client HMI1
# listening to a GET every 0.1 s, and for each scenario
#   none  nothing else;
#   full  HMI2 asks for 64 KiB replies every 0.1 s and never listens: its
#         queue reaches its 1 MiB limit within seconds;
#   bad   a GET whose replies go to node BAD/NODE, a name that cannot make
#         a store file name;
#   both  full and bad at once.
# After 5 s for the faults to settle it measures for SECONDS (default 20) and
# prints per scenario HMI1's replies a second, its latency p50 and p99 in ms
# (from the making of each reply to its receipt) and the store log's lines a
# minute meanwhile. KEEP=1 keeps its working folder and says where.
# Usage: bench/isolation.sh [BIN_DIR] [SECONDS] [SCENARIO...]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 0
fi
BIN=${1:-build/bin}
SECONDS_EACH=${2:-20}
shift $(($# > 2 ? 2 : $#))
SCENARIOS=("${@:-none full bad both}")
read -r -a SCENARIOS <<<"${SCENARIOS[*]}"
for p in dlgp_sim store_process tavro_client; do
  [ -x "$BIN/$p" ] || { echo "no $BIN/$p (build first)" >&2; exit 2; }
done
command -v nats-server >/dev/null || { echo "no nats-server in PATH" >&2; exit 2; }

WORK=$(mktemp -d /tmp/isolation.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$((20000 + RANDOM % 20000))
nats-server -a 127.0.0.1 -p "$PORT" >"$WORK/nats.out" 2>&1 &
PIDS+=($!)
export TAVRO_NATS_URL="nats://127.0.0.1:$PORT"
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done

client() { "$BIN/tavro_client" "$@" >>"$WORK/client.out" 2>&1; }

# One scenario with a fresh data directory and node; prints its row.
run() {
  local scenario=$1 dir="$WORK/$1/"
  mkdir -p "$dir"
  export TAVRO_DATA_DIR=$dir TAVRO_LOG_DIR=$dir TAVRO_NODE="ISO$$${scenario^^}"
  local started=${#PIDS[@]}
  "$BIN/dlgp_sim" MYSVC --string-size 4096 >"$dir/dlgp.out" 2>&1 &
  PIDS+=($!)
  "$BIN/store_process" MYSVC -MAXQUEUEFILESIZE 1 >"$dir/store.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do client ping "$TAVRO_NODE" MYSVC_ST && break; sleep 0.1; done
  "$BIN/tavro_client" listen --service HMI1 --quiet --record "$dir/hmi1.rec" \
    >"$dir/hmi1.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q "listening as" "$dir/hmi1.out" && break; sleep 0.1; done
  client get MYSVC --from HMI1 --list-id 1 --frequency 1 --tag CNT.SEQ
  case $scenario in
    full | both)
      local tags=()
      for i in $(seq 16); do tags+=(--tag "STR.T$i"); done
      client get MYSVC --from HMI2 --list-id 2 --frequency 1 "${tags[@]}" ;;
  esac
  case $scenario in
    bad | both) client get MYSVC --from HMI3 --list-id 3 --frequency 1 --reply-node BAD/NODE \
                  --tag CNT.SEQ ;;
  esac
  # The faults settle (HMI2's queue fills) before the healthy client is measured.
  sleep 5
  local log="$dir/MYSVC_ST.log" before after from to
  before=$(wc -l <"$log" 2>/dev/null || echo 0)
  from=$(date +%s.%N)
  sleep "$SECONDS_EACH"
  to=$(date +%s.%N)
  after=$(wc -l <"$log" 2>/dev/null || echo 0)
  # The replies received in the window, and each one's latency: its receipt
  # (ms of the wall clock) less its making (the transaction number, the
  # gateway's ms clock, both modulo 2^32).
  awk -v from="$from" -v to="$to" '{
      rx = -1; trans = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^rx=/) rx = substr($i, 4) + 0
        if ($i ~ /^trans=/) trans = substr($i, 7) + 0
      }
      if (rx < from + 0 || rx > to + 0) next
      l = (int(rx * 1000) % 4294967296) - trans
      if (l < -2147483648) l += 4294967296
      print l
    }' "$dir/hmi1.rec" | sort -n >"$dir/latency"
  local count p50 p99
  count=$(wc -l <"$dir/latency")
  p50=$(awk -v n="$count" 'NR == int(n * 0.50 + 0.5) || (n == 1) { print; exit }' "$dir/latency")
  p99=$(awk -v n="$count" 'NR == int(n * 0.99 + 0.5) || (n == 1) { print; exit }' "$dir/latency")
  printf '%-6s %10.1f %12s %12s %14.1f\n' "$scenario" \
    "$(echo "$count / $SECONDS_EACH" | bc -l)" "${p50:--}" "${p99:--}" \
    "$(echo "($after - $before) * 60 / $SECONDS_EACH" | bc -l)"
  for ((i = ${#PIDS[@]} - 1; i >= started; i--)); do
    kill "${PIDS[$i]}" 2>/dev/null || true
    wait "${PIDS[$i]}" 2>/dev/null || true
    unset 'PIDS[i]'
  done
}

printf '%-6s %10s %12s %12s %14s\n' scenario "replies/s" "p50 ms" "p99 ms" "log lines/min"
for s in "${SCENARIOS[@]}"; do run "$s"; done
