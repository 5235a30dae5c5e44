#!/usr/bin/env bash
# The long crash test of the store queue: kills the writer tool at random
# moments, ROUNDS times (default 500), cycling the sync policies, and checks
# after every kill that no acknowledged record is lost, doubled, reordered
# or damaged. Usage: bench/queue_faults.sh [BIN_DIR] [ROUNDS]
set -euo pipefail
BIN=${1:-build/bin}
ROUNDS=${2:-500}
TOOL="$BIN/sfqueue_crash"
[ -x "$TOOL" ] || { echo "no $TOOL (build first)" >&2; exit 2; }
WORK=$(mktemp -d /tmp/queue-faults.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export TAVRO_QUEUE_SEGMENT_KB=256 TAVRO_QUEUE_MIN_FREE_MB=0
policies=(every batched os)
for ((i = 1; i <= ROUNDS; i++)); do
  export TAVRO_QUEUE_SYNC=${policies[$((i % 3))]}
  "$TOOL" write --dir "$WORK/q" --log "$WORK/side.log" --seed "$i" 2>>"$WORK/writer.err" &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 300 + 5)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! "$TOOL" check --quiet --dir "$WORK/q" --log "$WORK/side.log"; then
    echo "round $i ($TAVRO_QUEUE_SYNC): check failed; queue kept in $WORK" >&2
    trap - EXIT
    exit 1
  fi
  # Start afresh now and then so the queue does not grow without bound.
  if ((i % 50 == 0)); then rm -rf "$WORK/q" "$WORK/side.log"; fi
done
echo "queue faults: $ROUNDS kills, every check passed"
