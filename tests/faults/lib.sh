# What the fault scenarios share: messaging servers of their own on free
# loopback ports, the gateway simulator, the store process and the client
# listener started and ended by their pids, bounded waits, and the check
# that compares what the gateway sent with what the client received.
# Sourced by tests/faults/run_faults.sh; BIN is the program directory.

# Every process a scenario started, by pid; stop_all ends them.
STARTED=()

note() { printf '   %s\n' "$*" >&2; }

# wait_until SECONDS COMMAND...: polls the command every 0.1 s, at most SECONDS.
wait_until() {
  local tries=$(($1 * 10)); shift
  for ((_i = 0; _i < tries; _i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

now() { date +%s.%N | cut -c1-14; }

# rand_sleep MIN_MS MAX_MS: a pause of a random length between the two.
rand_sleep() {
  local ms=$(($1 + RANDOM % ($2 - $1 + 1)))
  sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 30000))
    port_free "$p" && { echo "$p"; return 0; }
  done
  return 1
}

# stop_pid PID: SIGTERM, up to 5 s, then SIGKILL; reaps it.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

kill_pid() {
  [ -n "$1" ] || return 0
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

stop_all() {
  local pid
  for pid in "${STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${STARTED[@]}"; do stop_pid "$pid"; done
  STARTED=()
}

# start_nats NAME PORT [CONFIG LINES]: a nats-server of the scenario's own
# on a loopback port; its pid in NATS_PID_<NAME>. Waits until it listens.
start_nats() {
  local name=$1 port=$2 extra=${3:-}
  local conf="$WORK/nats-$name.conf"
  printf 'listen: 127.0.0.1:%s\nmax_payload: 24MB\nlog_file: "%s"\n%s\n' \
    "$port" "$WORK/nats-$name.log" "$extra" >"$conf"
  nats-server -c "$conf" >/dev/null 2>&1 &
  local pid=$!
  STARTED+=("$pid")
  printf -v "NATS_PID_$name" '%s' "$pid"
  wait_until 10 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" ||
    { note "nats-server $name did not listen on $port"; return 1; }
}

# The scenario's node, data, logs and records. setup_scenario NAME.
setup_scenario() {
  WORK=$(mktemp -d "/tmp/tavro-faults-$1.XXXXXX")
  export TAVRO_NODE="FLT$$${1:0:6}"
  TAVRO_NODE=${TAVRO_NODE:0:20}
  export TAVRO_DATA_DIR="$WORK/data/"
  export TAVRO_LOG_DIR="$WORK/logs"
  export TAVRO_DIAG=0
  export TAVRO_QUEUE_MIN_FREE_MB=0
  mkdir -p "$TAVRO_DATA_DIR" "$TAVRO_LOG_DIR"
  DLGP=FLT
  STORE=${DLGP}_ST
  CLIENT=FLTCLI
  SENT="$WORK/sent.txt"        # the gateway's record
  RECEIVED="$WORK/received.txt" # the client's record
  EVENTS="$WORK/events.txt"     # the times of the faults, one a line
  : >"$EVENTS"
  SIM_PID="" STORE_PID="" CLIENT_PID=""
  STORE_RUNS=0 CLIENT_RUNS=0 SIM_RUNS=0
  START_TIME=$(date +%s)
}

# A fault happened now: duplicates are allowed right after it.
event() { now >>"$EVENTS"; }

ping_service() { "$BIN/tavro_client" ping "${2:-$TAVRO_NODE}" "$1" >/dev/null 2>&1; }

start_sim() {
  SIM_RUNS=$((SIM_RUNS + 1))
  "$BIN/dlgp_sim" "$DLGP" --record "$SENT" --rate "${RATE:-50}" \
    >>"$WORK/dlgp_sim.out" 2>&1 &
  SIM_PID=$!
  STARTED+=("$SIM_PID")
  wait_until 15 ping_service "$DLGP" || { note "the gateway does not answer"; return 1; }
}

start_store() {
  STORE_RUNS=$((STORE_RUNS + 1))
  "$BIN/store_process" "$DLGP" >>"$WORK/store_process.out" 2>&1 &
  STORE_PID=$!
  STARTED+=("$STORE_PID")
  wait_until 20 store_up_or_ended
  ping_service "$STORE" || { note "the store service does not answer"; return 1; }
}

# The store service answers, or the store process has ended.
store_up_or_ended() { ping_service "$STORE" || ! alive "$STORE_PID"; }

# The process runs (an ended child not yet reaped does not).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# start_client [ENV=VALUE...]: the listener, resuming its record.
start_client() {
  CLIENT_RUNS=$((CLIENT_RUNS + 1))
  local out="$WORK/client$CLIENT_RUNS.out"
  env "$@" "$BIN/tavro_client" listen --service "$CLIENT" --record "$RECEIVED" --resume \
    --quiet >"$out" 2>&1 &
  CLIENT_PID=$!
  STARTED+=("$CLIENT_PID")
  wait_until 15 grep -q '^listening as' "$out" || { note "the listener did not start"; return 1; }
}

# ask [ENV=VALUE...] [-- tavro_client get options]: the client's GET request.
ask() {
  local envs=() more=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  more=("$@")
  env "${envs[@]}" "$BIN/tavro_client" get "$DLGP" --from "$CLIENT" --list-id 1 \
    --frequency 1 --tag CNT.SEQ --tag RAMP.LEVEL "${more[@]}" --timeout 10 \
    >>"$WORK/ask.out" 2>&1
}

# The gateway, store and client up and replies flowing to the client.
start_story() {
  start_sim && start_store && start_client && ask &&
    wait_until 20 test -s "$RECEIVED" || { note "no reply reached the client"; return 1; }
}

# How many of the replies sent with success are on the client's record.
delivered_count() { check_records | sed -n 's/.* delivered=\([0-9]*\).*/\1/p'; }

# drain SECONDS: the gateway stops making replies (SIGTERM, so its record
# ends with totals); then waits, at most SECONDS, until the client has every
# reply sent with success, or nothing has come for 15 s.
drain() {
  stop_pid "$SIM_PID"
  SIM_PID=""
  local limit=$1 last=-1 still=0 lost
  for ((s = 0; s < limit; s++)); do
    lost=$(check_records "${EXCUSED:-}" | sed -n 's/.* lost=\([0-9]*\).*/\1/p')
    [ "$lost" = 0 ] && return 0
    if [ "$lost" = "$last" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 15 ] && return 1
    last=$lost
    sleep 1
  done
  return 1
}

# check_records [EXCUSED]: compares the gateway's record with the client's.
# A reply is keyed by list id and transaction number (the gateway's clock:
# unique across its restarts). Prints
#   sent=S delivered=D lost=L duplicates=U far_duplicates=F out_of_order=O excused=E
# sent: replies the gateway sent with success; delivered: of those, how many
# the client has; lost: the rest (excused ones, keys in the file EXCUSED,
# the records a damaged file held, are counted apart); duplicates: lines of
# a reply received before; far_duplicates: those not within 30 s after a
# fault of the events file; out_of_order: a reply below one received before
# it on its list.
check_records() {
  local excused=${1:-/dev/null}
  awk -v window=30 -v evf="$EVENTS" -v sentf="$SENT" -v exf="$excused" '
    function words(line, f,   n, i, w, eq) {
      delete f
      n = split(line, w, " ")
      for (i = 1; i <= n; i++) { eq = index(w[i], "="); if (eq) f[substr(w[i], 1, eq - 1)] = substr(w[i], eq + 1) }
    }
    FILENAME == evf { ev[++nev] = $1 + 0; next }
    FILENAME == exf { excuse[$1 " " $2] = 1; next }
    FILENAME == sentf {
      if ($1 == "totals") next
      words($0, f)
      if (f["sent"] == "1") { want[f["list"] " " f["trans"]] = 1; sent++ }
      next
    }
    {
      words($0, f)
      if (!("trans" in f)) next
      key = f["list"] " " f["trans"]
      if (key in seen) {
        dup++
        near = 0
        for (i = 1; i <= nev; i++) if (f["rx"] + 0 >= ev[i] - 1 && f["rx"] + 0 - ev[i] <= window) near = 1
        if (!near) far++
        next
      }
      seen[key] = 1
      t = f["trans"] + 0
      if ((f["list"] in last) && t < last[f["list"]]) ooo++
      else last[f["list"]] = t
    }
    END {
      for (k in want) {
        if (k in seen) got++
        else if (k in excuse) exc++
        else lost++
      }
      printf "sent=%d delivered=%d lost=%d duplicates=%d far_duplicates=%d out_of_order=%d excused=%d\n",
        sent, got, lost, dup, far, ooo, exc
    }' "$EVENTS" "$excused" "$SENT" "$RECEIVED"
}

# The store process's resident memory, in KiB.
store_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$STORE_PID/status" 2>/dev/null || echo 0; }

# The table row of a scenario: a global ROWS list of markdown lines; the
# scenario passes when nothing was lost, nothing came out of order, and
# every duplicate came next to a fault. finish NAME ITERATIONS [EXCUSED] [NOTE]
finish() {
  local name=$1 iterations=$2 excused=${3:-/dev/null} extra=${4:-}
  local c; c=$(check_records "$excused")
  local secs=$(($(date +%s) - START_TIME))
  local v
  v() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $c"; }
  local sent delivered lost dups far ooo exc
  sent=$(v sent) delivered=$(v delivered) lost=$(v lost) dups=$(v duplicates)
  far=$(v far_duplicates) ooo=$(v out_of_order) exc=$(v excused)
  local verdict=pass
  if [ "$lost" != 0 ] || [ "$ooo" != 0 ] || [ "$far" != 0 ] || [ "$sent" = 0 ]; then
    verdict=FAIL
  fi
  [ "$exc" != 0 ] && extra="$exc in the damaged part set aside; $extra"
  [ -n "${SCENARIO_FAIL:-}" ] && { verdict=FAIL; extra="$SCENARIO_FAIL; $extra"; }
  ROWS+=("| $name | $iterations | $sent | $delivered | $lost | $dups | ${secs} s | $verdict | ${extra%; } |")
  printf '   %s: %s %s\n' "$name" "$c" "$verdict" >&2
  if [ "$verdict" != pass ]; then
    FAILED+=("$name")
    KEEP+=("$WORK")
  fi
  stop_all
  [ "$verdict" = pass ] && [ -z "${KEEP_ALL:-}" ] && rm -rf "$WORK"
  SCENARIO_FAIL=""
  return 0
}

# scenario_failed TEXT: the scenario could not go on; its row says why.
scenario_failed() {
  SCENARIO_FAIL=$1
  note "$1"
  for f in "$WORK"/store_process.out "$TAVRO_LOG_DIR/$STORE.log"; do
    [ -f "$f" ] && { note "last lines of $f:"; tail -5 "$f" | sed 's/^/     /' >&2; }
  done
}
