#!/usr/bin/env bash
# The store and its client across a wide-area link, built on this machine:
# two network namespaces, the gateway's site (A) and the client's site (B),
# joined through a third that holds the link: a bridge at each end, a VDE
# hub and a delay element (wirefilter) between two tap devices, DELAY ms each
# way, and an nftables table on the bridges for loss and partitions. A runs a
# NATS hub, store_process MYSVC and dlgp_sim MYSVC; B runs a NATS server
# joined to the hub as a leaf node with the ping and reconnect settings of
# packaging/examples/nats-site.conf, and tavro_client listen.
#
# It measures, in one run, and prints a table:
#   - the round trip (ping B -> A), idle and while each lossless catch-up runs;
#   - the link's capacity: a bulk TCP transfer A -> B for 5 s, counted in
#     700-byte messages a second (about a 300-byte reply's message), at 0 %
#     and at the loss used below;
#   - the catch-up of a backlog of RECORDS 300-byte replies (the client away
#     while dlgp_sim --load fills its queue, then back): replies a second
#     from the first to the last record at the listener, for each
#     forward_window (TAVRO_FORWARD_WINDOW), at 0 % and LOSS % loss on the
#     link (both directions), and the same catch-up with the client at
#     site A on loopback, the rate without the link;
#   - a partition of PARTITION s (everything dropped) during a live flow:
#     the time from the link's return to the leaf connection made again
#     and to the first reply at the listener, and what was lost, duplicated or reordered (the gateway's record
#     against the listener's).
# Everything it made (namespaces, bridges, taps, the VDE processes, the
# servers and programs, by pid) is taken down at the end, whatever the
# outcome. Needs root; installs vde2, nftables and iputils-ping with
# apt-get when they are missing (WAN_NO_INSTALL=1: only says so). About
# 3 minutes (5 with WAN_RECORDS=100000). KEEP=1 keeps the working folder and says where.
#
# Usage: bench/wide_area.sh [BIN_DIR]     (default build/bin)
# Knobs: WAN_RECORDS (20000), WAN_WINDOWS ("256 1024 4096"), WAN_LOSS (1,
#   per cent), WAN_DELAY_MS (25, each way), WAN_PARTITION_S (10),
#   WAN_RATE (100, live replies a second during the partition),
#   WAN_STEP_S (300, the time limit of each catch-up), WAN_WIDE_WINDOW and
#   WAN_WIDE_QUEUE (4096 and 8192: one more catch-up with that window and
#   the client's receive_queue raised to that; empty WAN_WIDE_QUEUE: none).
set -uo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -uo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 0
fi
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-build/bin}" 2>/dev/null && pwd) || { echo "no ${1:-build/bin} (build first)" >&2; exit 2; }
RECORDS=${WAN_RECORDS:-20000}
WINDOWS=${WAN_WINDOWS:-"256 1024 4096"}
LOSS=${WAN_LOSS:-1}
DELAY_MS=${WAN_DELAY_MS:-25}
PARTITION_S=${WAN_PARTITION_S:-10}
LIVE_RATE=${WAN_RATE:-100}
STEP_S=${WAN_STEP_S:-300}
WIDE_WINDOW=${WAN_WIDE_WINDOW:-4096}
WIDE_QUEUE=${WAN_WIDE_QUEUE-8192}

[ "$(id -u)" = 0 ] || { echo "wide_area.sh needs root (network namespaces, taps, nftables)" >&2; exit 2; }
for p in dlgp_sim store_process tavro_client; do
  [ -x "$BIN/$p" ] || { echo "no $BIN/$p (build first)" >&2; exit 2; }
done
need=()
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need+=(vde2)
command -v nft >/dev/null || need+=(nftables)
command -v ping >/dev/null || need+=(iputils-ping)
command -v nats-server >/dev/null || need+=(nats-server)
[ -x /usr/bin/python3 ] || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  if [ -n "${WAN_NO_INSTALL:-}" ]; then
    echo "missing: ${need[*]} (apt-get install ${need[*]})" >&2; exit 2
  fi
  echo "== installing ${need[*]}" >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"; } >/dev/null ||
    { echo "could not install ${need[*]}" >&2; exit 2; }
fi

# wait_until, stop_pid, check_records (the gateway's record against the
# listener's) and the STARTED list come from the fault scenarios.
# shellcheck source=tests/faults/lib.sh
source "$HERE/../tests/faults/lib.sh"

WORK=$(mktemp -d /tmp/tavro-wan.XXXXXX)
TAG=tw$$
NS_A=${TAG}a NS_B=${TAG}b NS_L=${TAG}l
IP_A=198.18.21.1 IP_B=198.18.21.2  # the benchmarking range, inside the namespaces only
NODE_A=WANA$$ NODE_B=WANB$$
SWITCH_PID="" FILTER_PGID=""

# Every process started, also in the subshells of the measurements, so that
# the teardown ends them by pid: those still running with this run's folder
# in their command line or environment.
track() { STARTED+=("$1"); echo "$1" >>"$WORK/pids"; }
teardown() {
  local pid
  # The measurement still running, a subshell of this script, first: it
  # would otherwise go on starting programs.
  while read -r pid; do
    [ "$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" = $$ ] && kill -TERM "$pid"
  done <"$WORK/shells" 2>/dev/null
  stop_all
  while read -r pid; do
    grep -qs "$WORK" "/proc/$pid/cmdline" "/proc/$pid/environ" && stop_pid "$pid"
  done <"$WORK/pids" 2>/dev/null
  [ -n "$SWITCH_PID" ] && kill "$SWITCH_PID" 2>/dev/null
  [ -n "$FILTER_PGID" ] && kill -- "-$FILTER_PGID" 2>/dev/null
  local ns
  for ns in "$NS_A" "$NS_B" "$NS_L"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "${KEEP:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

say() { printf '== %s\n' "$*" >&2; }
# Commands in a namespace, as words (not functions: a function run with &
# would put a shell between $! and the program, and the teardown would end
# the shell alone).
IN_A=(ip netns exec "$NS_A" env TAVRO_NODE="$NODE_A")
IN_B=(ip netns exec "$NS_B" env TAVRO_NODE="$NODE_B")
IN_L=(ip netns exec "$NS_L")

# The two sites and the link between them.
make_link() {
  ip netns add "$NS_A" && ip netns add "$NS_B" && ip netns add "$NS_L" || return 1
  ip link add wanA type veth peer name endA netns "$NS_L" && ip link set wanA netns "$NS_A" &&
    ip link add wanB type veth peer name endB netns "$NS_L" && ip link set wanB netns "$NS_B" || return 1
  "${IN_A[@]}" ip addr add "$IP_A/24" dev wanA && "${IN_A[@]}" ip link set wanA up && "${IN_A[@]}" ip link set lo up &&
    "${IN_B[@]}" ip addr add "$IP_B/24" dev wanB && "${IN_B[@]}" ip link set wanB up && "${IN_B[@]}" ip link set lo up || return 1
  "${IN_L[@]}" ip tuntap add dev tapA mode tap && "${IN_L[@]}" ip tuntap add dev tapB mode tap &&
    "${IN_L[@]}" ip link add brA type bridge && "${IN_L[@]}" ip link add brB type bridge &&
    "${IN_L[@]}" ip link set endA master brA && "${IN_L[@]}" ip link set tapA master brA &&
    "${IN_L[@]}" ip link set endB master brB && "${IN_L[@]}" ip link set tapB master brB || return 1
  local d
  for d in lo endA endB tapA tapB brA brB; do "${IN_L[@]}" ip link set "$d" up || return 1; done
  # Static neighbours: no ARP across the delay (or lost in a partition).
  local mac_a mac_b
  mac_a=$("${IN_A[@]}" cat /sys/class/net/wanA/address) mac_b=$("${IN_B[@]}" cat /sys/class/net/wanB/address)
  "${IN_A[@]}" ip neigh replace "$IP_B" lladdr "$mac_b" dev wanA nud permanent &&
    "${IN_B[@]}" ip neigh replace "$IP_A" lladdr "$mac_a" dev wanB nud permanent || return 1
  # The hub carries tapA; wirefilter joins it to tapB with the delay, each way.
  "${IN_L[@]}" vde_switch --daemon --hub --tap tapA --sock "$WORK/switch" --pidfile "$WORK/switch.pid" \
    </dev/null >"$WORK/switch.log" 2>&1 || return 1
  wait_until 5 test -s "$WORK/switch.pid" || return 1
  SWITCH_PID=$(cat "$WORK/switch.pid")
  wait_until 5 test -S "$WORK/switch/ctl" || return 1
  "${IN_L[@]}" setsid -f sh -c "echo \$\$ >'$WORK/filter.pgid'; sleep infinity |
    wirefilter -v '$WORK/switch:tap://tapB' -d $DELAY_MS" </dev/null >"$WORK/filter.log" 2>&1
  wait_until 5 test -s "$WORK/filter.pgid" || return 1
  FILTER_PGID=$(cat "$WORK/filter.pgid")
  # Loss and partitions: packets entering the link from either site, so
  # each direction is counted once.
  printf 'table bridge wanlink {\n chain cross {\n  type filter hook forward priority 0; policy accept;\n }\n}\n' |
    "${IN_L[@]}" nft -f - || return 1
  wait_until 10 "${IN_B[@]}" ping -c 1 -W 1 "$IP_A"
}

link_loss() {  # PERCENT: 0 clears
  "${IN_L[@]}" nft flush chain bridge wanlink cross
  [ "$1" = 0 ] && return 0
  "${IN_L[@]}" nft add rule bridge wanlink cross iifname '{ "endA", "endB" }' numgen random mod 100 '<' "$1" drop
}
link_cut() { "${IN_L[@]}" nft add rule bridge wanlink cross iifname '{ "endA", "endB" }' drop; }

# The hub at A (its client port on A's loopback, the leaf port on the link)
# and the site's server at B, a leaf of the hub with the shipped site
# settings. Both ping their connections every second.
PINGS=$(sed -n 's/^\(ping_interval\|ping_max\):.*/&/p' "$HERE/../packaging/examples/nats-site.conf")
LEAF_RECONNECT=$(sed -n '/^leafnodes/,/^}/s/^ *reconnect: *\([0-9]*\).*/\1/p' "$HERE/../packaging/examples/nats-site.conf")
start_servers() {
  printf 'server_name: hubA\nlisten: 127.0.0.1:4222\nmax_payload: 24MB\n%s\nlog_file: "%s"\nleafnodes { listen: "%s:7422" }\n' \
    "$PINGS" "$WORK/hub.log" "$IP_A" >"$WORK/hub.conf"
  printf 'server_name: siteB\nlisten: 127.0.0.1:4222\nmax_payload: 24MB\n%s\nlog_file: "%s"\nleafnodes {\n reconnect: %s\n remotes = [ { urls: ["nats-leaf://%s:7422"] } ]\n}\n' \
    "$PINGS" "$WORK/leaf.log" "${LEAF_RECONNECT:-1}" "$IP_A" >"$WORK/leaf.conf"
  "${IN_A[@]}" nats-server -c "$WORK/hub.conf" >/dev/null 2>&1 &
  track $!
  "${IN_B[@]}" nats-server -c "$WORK/leaf.conf" >/dev/null 2>&1 &
  track $!
  wait_until 10 "${IN_A[@]}" bash -c '(exec 3<>/dev/tcp/127.0.0.1/4222) 2>/dev/null' &&
    wait_until 10 "${IN_B[@]}" bash -c '(exec 3<>/dev/tcp/127.0.0.1/4222) 2>/dev/null' &&
    wait_until 20 grep -q 'Leafnode connection created' "$WORK/leaf.log"
}
export TAVRO_NATS_URL=nats://127.0.0.1:4222 TAVRO_DIAG=0 TAVRO_QUEUE_MIN_FREE_MB=0

# bulk PERCENT: 700-byte messages a second of a 5 s TCP transfer A -> B.
bulk() {
  link_loss "$1"
  cat >"$WORK/bulk.py" <<'EOF'
import socket, sys, time
if sys.argv[1] == "recv":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[2], int(sys.argv[3]))); s.listen(1); s.settimeout(30)
    c, _ = s.accept(); c.settimeout(30)
    n, t0, t1 = 0, None, None
    while True:
        b = c.recv(1 << 20)
        if not b: break
        if t0 is None: t0 = time.time()
        n += len(b); t1 = time.time()
    print("%.0f" % (n / 700 / (t1 - t0)) if t1 and t1 > t0 else "0")
else:
    c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=30)
    buf, end = b"x" * 700 * 1000, time.time() + float(sys.argv[4])
    while time.time() < end: c.sendall(buf)
    c.close()
EOF
  "${IN_B[@]}" timeout 60 /usr/bin/python3 "$WORK/bulk.py" recv "$IP_B" 5001 >"$WORK/bulk.out" 2>&1 &
  local rx=$!
  wait_until 5 "${IN_B[@]}" bash -c "ss -ltn | grep -q ':5001 '"
  "${IN_A[@]}" timeout 60 /usr/bin/python3 "$WORK/bulk.py" send "$IP_B" 5001 5 >/dev/null 2>&1
  wait "$rx"
  link_loss 0
  tail -1 "$WORK/bulk.out"
}

# rtt FILE: "avg/max ms" of a ping's summary.
rtt() { sed -n 's|.* = [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|\1/\2|p' "$1"; }

ping_service_in() {  # A|B NODE SERVICE: the service answers a ping from that site
  local in=("${IN_A[@]}")
  [ "$1" = B ] && in=("${IN_B[@]}")
  "${in[@]}" "$BIN/tavro_client" ping "$2" "$3" >/dev/null 2>&1
}

# catchup NAME WINDOW LOSS SIDE [QUEUE] (B: the client across the link; A:
# on loopback; QUEUE: the client's receive_queue, else its default)
# prints "rate dups ok rtt"
catchup() {
  local name=$1 window=$2 loss=$3 side=$4 queue=${5:-} dir="$WORK/$1"
  echo "$BASHPID" >>"$WORK/shells"
  mkdir -p "$dir/data" "$dir/logs"
  export TAVRO_DATA_DIR="$dir/data/" TAVRO_LOG_DIR="$dir/logs"
  # The client is node B wherever it runs.
  local cl=("${IN_B[@]}")
  [ "$side" = A ] && cl=("${IN_A[@]}" TAVRO_NODE="$NODE_B")
  [ -n "$queue" ] && cl+=(TAVRO_RECEIVE_QUEUE="$queue")
  "${IN_A[@]}" env TAVRO_FORWARD_WINDOW="$window" "$BIN/store_process" MYSVC >"$dir/store.out" 2>&1 &
  local store=$!; track "$store"
  "${IN_A[@]}" "$BIN/dlgp_sim" MYSVC --load "$RECORDS" --size 300 --state "$dir/sim.state" >"$dir/sim.out" 2>&1 &
  local sim=$!; track "$sim"
  wait_until 20 ping_service_in A "$NODE_A" MYSVC_ST && wait_until 20 ping_service_in A "$NODE_A" MYSVC &&
    wait_until 20 ping_service_in "$side" "$NODE_A" MYSVC_ST || { say "$name: the services do not answer"; echo "- - no -"; return; }
  "${cl[@]}" "$BIN/tavro_client" get MYSVC --node "$NODE_A" --from HMI1 --list-id 1 --frequency 10 \
    --tag CNT.SEQ --tag STR.PAD --timeout 10 >"$dir/get.out" 2>&1 ||
    { say "$name: the GET was not taken"; echo "- - no -"; return; }
  local i
  for ((i = 0; i < STEP_S * 10; i++)); do alive "$sim" || break; sleep 0.1; done
  stop_pid "$sim"
  grep -q "replies=$RECORDS failed=0" "$dir/sim.out" ||
    { say "$name: the backlog was not stored: $(tail -1 "$dir/sim.out")"; echo "- - no -"; return; }
  link_loss "$loss"
  local pinger=""
  if [ "$side" = B ]; then
    "${IN_B[@]}" ping -i 0.2 -w "$STEP_S" "$IP_A" >"$dir/ping.out" 2>&1 &
    pinger=$!
  fi
  # Not --count: that counts duplicates too. The last record is the last
  # counter value, since the order is kept.
  : >"$dir/rec.txt"
  "${cl[@]}" timeout "$STEP_S" "$BIN/tavro_client" listen --service HMI1 --quiet \
    --record "$dir/rec.txt" >"$dir/listen.out" 2>&1 &
  local listener=$!; track "$listener"
  for ((i = 0; i < STEP_S * 10; i++)); do
    tail -1 "$dir/rec.txt" | grep -q "CNT\.SEQ=$RECORDS\( \|$\)" && break
    alive "$listener" || break
    sleep 0.1
  done
  stop_pid "$listener"
  [ -n "$pinger" ] && { kill -INT "$pinger" 2>/dev/null; wait "$pinger"; }
  link_loss 0
  stop_pid "$store"
  # first to last record; CNT.SEQ 1..N each once, in order
  awk -v n="$RECORDS" '
    { rx = ""; v = ""
      for (i = 1; i <= NF; i++) { if ($i ~ /^rx=/) rx = substr($i, 4); if ($i ~ /^CNT\.SEQ=/) v = substr($i, 9) + 0 }
      if (first == "") first = rx; last = rx
      if (v in seen) { dups++; next }
      seen[v] = 1; uniq++
      if (v < hi) ooo++; else hi = v }
    END { ok = (uniq == n && ooo == 0 && hi == n) ? "yes" : "no"
          printf "%.0f %d %s ", (last > first ? (uniq - 1) / (last - first) : 0), dups, ok }' \
    "$dir/rec.txt" 2>/dev/null || printf '0 0 no '
  if [ -n "$pinger" ]; then rtt "$dir/ping.out"; else echo "-"; fi
}

# partition: prints "leaf_back_s resume_s sent delivered lost dups out_of_order"
partition() {
  local dir="$WORK/partition"
  echo "$BASHPID" >>"$WORK/shells"
  mkdir -p "$dir/data" "$dir/logs"
  export TAVRO_DATA_DIR="$dir/data/" TAVRO_LOG_DIR="$dir/logs"
  SENT="$dir/sent.txt" RECEIVED="$dir/received.txt" EVENTS="$dir/events.txt"
  : >"$EVENTS"
  "${IN_A[@]}" "$BIN/store_process" MYSVC >"$dir/store.out" 2>&1 &
  track $!
  "${IN_A[@]}" "$BIN/dlgp_sim" MYSVC --record "$SENT" --rate "$LIVE_RATE" --state "$dir/sim.state" >"$dir/sim.out" 2>&1 &
  SIM_PID=$!; track "$SIM_PID"
  "${IN_B[@]}" "$BIN/tavro_client" listen --service HMI1 --record "$RECEIVED" --quiet >"$dir/listen.out" 2>&1 &
  track $!
  wait_until 20 ping_service_in B "$NODE_A" MYSVC_ST && wait_until 20 ping_service_in A "$NODE_A" MYSVC &&
    "${IN_B[@]}" "$BIN/tavro_client" get MYSVC --node "$NODE_A" --from HMI1 --list-id 1 --frequency 1 \
      --tag CNT.SEQ --timeout 10 >"$dir/get.out" 2>&1 &&
    wait_until 20 test -s "$RECEIVED" || { say "partition: no live flow"; echo "- - - - - - -"; return; }
  sleep 3
  link_cut; event
  sleep "$PARTITION_S"
  local up; up=$(date +%s.%N)
  link_loss 0; event
  local got="" i
  for ((i = 0; i < 600; i++)); do
    got=$(awk -v up="$up" '{ for (i = 1; i <= NF; i++) if ($i ~ /^rx=/ && substr($i, 4) + 0 > up + 0) { print substr($i, 4); exit } }' "$RECEIVED")
    [ -n "$got" ] && break
    sleep 0.1
  done
  # When the leaf connection was made again (the site server's log, UTC).
  local leaf_at leaf_back=never
  leaf_at=$(sed -n 's|.* \([0-9/]* [0-9:.]*\) \[INF\] .*Leafnode connection created.*|\1|p' "$WORK/leaf.log" | tail -1)
  [ -n "$leaf_at" ] && leaf_back=$(TZ=UTC date -d "$leaf_at" +%s.%N |
    awk -v b="$up" '{ d = $1 - b; if (d >= 0) printf "%.2f", d; else print "never" }')
  sleep 5
  drain 60 || say "partition: the listener did not get everything"
  local c; c=$(check_records)
  v() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $c"; }
  printf '%s %s %s %s %s %s %s\n' "$leaf_back" "$([ -n "$got" ] && awk -v a="$got" -v b="$up" 'BEGIN { printf "%.2f", a - b }' || echo never)" \
    "$(v sent)" "$(v delivered)" "$(v lost)" "$(v duplicates)" "$(v out_of_order)"
  stop_all
}

say "the link: $DELAY_MS ms each way (work in $WORK)"
make_link || { say "could not make the link"; exit 1; }
"${IN_B[@]}" ping -c 20 -i 0.1 "$IP_A" >"$WORK/ping-idle.out" 2>&1
start_servers || { say "the hub and the leaf did not connect"; exit 1; }
say "bulk TCP transfer"
CAP0=$(bulk 0)
CAPL=$(bulk "$LOSS")
declare -A RES
for w in $WINDOWS; do
  say "catch-up of $RECORDS, window $w, on loopback"
  RES[loop$w]=$(catchup "loop-$w" "$w" 0 A)
  for loss in 0 "$LOSS"; do
    say "catch-up of $RECORDS, window $w, loss $loss %"
    RES[$loss-$w]=$(catchup "wan-$w-$loss" "$w" "$loss" B)
  done
done
if [ -n "$WIDE_QUEUE" ]; then
  for loss in 0 "$LOSS"; do
    say "catch-up of $RECORDS, window $WIDE_WINDOW, the client's receive_queue $WIDE_QUEUE, loss $loss %"
    RES[$loss-wide]=$(catchup "wan-wide-$loss" "$WIDE_WINDOW" "$loss" B "$WIDE_QUEUE")
  done
fi
say "a $PARTITION_S s partition during a live flow of $LIVE_RATE replies/s"
PART=$(partition)

field() { awk -v k="$2" '{ print $k }' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a ~ /^[0-9.]+$/) printf "%.2f", a / b; else print "-" }'; }
echo
echo "Across the link: $DELAY_MS ms each way; $RECORDS replies of 300 B (749-byte messages)"
echo
echo "| | figure |"
echo "|---|---|"
echo "| round trip, idle (avg/max) | $(rtt "$WORK/ping-idle.out") ms |"
echo "| link capacity, bulk TCP at 0 % loss | $CAP0 msg/s of 700 B |"
echo "| link capacity, bulk TCP at $LOSS % loss | $CAPL msg/s of 700 B |"
echo
echo "| forward_window | loopback | link 0 %: replies/s | / capacity | dups | round trip under load (avg/max ms) | link $LOSS %: replies/s | / lossless | / capacity at $LOSS % | dups | all in order |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
loop_rate() { if [ "$(field "$1" 2)" = 0 ]; then field "$1" 1; else echo "$(field "$1" 1) ($(field "$1" 2) dups)"; fi; }
for w in $WINDOWS; do
  l=${RES[loop$w]} a=${RES[0-$w]} b=${RES[$LOSS-$w]}
  ok=no
  [ "$(field "$l" 3)" = yes ] && [ "$(field "$a" 3)" = yes ] && [ "$(field "$b" 3)" = yes ] && ok=yes
  echo "| $w | $(loop_rate "$l") | $(field "$a" 1) | $(ratio "$(field "$a" 1)" "$CAP0") | $(field "$a" 2) | $(field "$a" 4) | $(field "$b" 1) | $(ratio "$(field "$b" 1)" "$(field "$a" 1)") | $(ratio "$(field "$b" 1)" "$CAPL") | $(field "$b" 2) | $ok |"
done
if [ -n "$WIDE_QUEUE" ]; then
  a=${RES[0-wide]} b=${RES[$LOSS-wide]} ok=no
  [ "$(field "$a" 3)" = yes ] && [ "$(field "$b" 3)" = yes ] && ok=yes
  echo "| $WIDE_WINDOW, client receive_queue $WIDE_QUEUE | | $(field "$a" 1) | $(ratio "$(field "$a" 1)" "$CAP0") | $(field "$a" 2) | $(field "$a" 4) | $(field "$b" 1) | $(ratio "$(field "$b" 1)" "$(field "$a" 1)") | $(ratio "$(field "$b" 1)" "$CAPL") | $(field "$b" 2) | $ok |"
fi
echo
echo "| partition of $PARTITION_S s | leaf connection back | first reply | sent | delivered | lost | duplicates | out of order |"
echo "|---|---|---|---|---|---|---|---|"
read -r p_leaf p_resume p_sent p_deliv p_lost p_dups p_ooo <<<"$PART"
echo "| live flow of $LIVE_RATE/s, after the link's return | ${p_leaf} s | ${p_resume} s | $p_sent | $p_deliv | $p_lost | $p_dups | $p_ooo |"
