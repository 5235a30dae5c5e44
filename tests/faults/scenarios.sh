# The fault scenarios. Each runs the whole system (nats-server, dlgp_sim,
# store_process, tavro_client listen) as real processes on loopback, does
# its fault ITERATIONS times, lets the client drain what was stored, and
# adds its row to the table (lib.sh, finish). Sourced by run_faults.sh.

# own_nats: one messaging server for the scenario; TAVRO_NATS_URL names it.
own_nats() {
  NATS_PORT=$(free_port) || return 1
  start_nats main "$NATS_PORT" || return 1
  export TAVRO_NATS_URL="nats://127.0.0.1:$NATS_PORT"
}

# SIGKILL of store_process while it stores: the client is up, replies flow
# live; the store dies at a random moment and starts again at once.
scenario_store_kills_storing() {
  local kills=$1 i
  setup_scenario store_kills_storing
  own_nats && start_story || { scenario_failed "could not start"; finish "store_process SIGKILL while storing" 0; return; }
  for ((i = 1; i <= kills; i++)); do
    rand_sleep 100 1200
    kill_pid "$STORE_PID"
    event
    start_store || { scenario_failed "the store did not come back after kill $i"; break; }
  done
  drain 60 || note "the client did not get everything"
  finish "store_process SIGKILL while storing" "$kills kills"
}

# SIGKILL of store_process while it forwards a backlog: the client goes
# away, replies pile up, the client comes back and the store dies during
# the catch-up.
scenario_store_kills_forwarding() {
  local kills=$1 i
  setup_scenario store_kills_forwarding
  own_nats && start_story || { scenario_failed "could not start"; finish "store_process SIGKILL while forwarding a backlog" 0; return; }
  for ((i = 1; i <= kills; i++)); do
    stop_pid "$CLIENT_PID"
    rand_sleep 500 1500
    start_client || { scenario_failed "the client did not come back"; break; }
    rand_sleep 0 400
    kill_pid "$STORE_PID"
    event
    start_store || { scenario_failed "the store did not come back after kill $i"; break; }
  done
  drain 60 || note "the client did not get everything"
  finish "store_process SIGKILL while forwarding a backlog" "$kills kills"
}

# The messaging server killed and restarted on its port: during storing,
# and during a catch-up. Every program reconnects by itself.
scenario_nats_restarts() {
  local restarts=$1 i
  setup_scenario nats_restarts
  own_nats && start_story || { scenario_failed "could not start"; finish "nats-server SIGKILL and restart (storing, catch-up)" 0; return; }
  for ((i = 1; i <= restarts; i++)); do
    if ((i % 2 == 0)); then  # during a catch-up
      stop_pid "$CLIENT_PID"
      rand_sleep 500 1500
      start_client || { scenario_failed "the client did not come back"; break; }
      rand_sleep 0 300
    else
      rand_sleep 300 1500
    fi
    kill_pid "$NATS_PID_main"
    event
    rand_sleep 300 2000
    start_nats main "$NATS_PORT" || { scenario_failed "nats-server did not come back"; break; }
    event
    wait_until 30 ping_service "$STORE" || { scenario_failed "the store did not reconnect"; break; }
  done
  drain 90 || note "the client did not get everything"
  finish "nats-server SIGKILL and restart (storing, catch-up)" "$restarts restarts"
}

# dlgp_sim and the client killed with SIGKILL and started again, in turn.
scenario_sim_and_client_restarts() {
  local rounds=$1 i
  setup_scenario sim_client_restarts
  own_nats && start_story || { scenario_failed "could not start"; finish "dlgp_sim and client SIGKILL and restart" 0; return; }
  for ((i = 1; i <= rounds; i++)); do
    rand_sleep 300 1200
    if ((i % 2)); then
      kill_pid "$SIM_PID"
      event
      rand_sleep 0 1000
      start_sim || { scenario_failed "the gateway did not come back"; break; }
    else
      kill_pid "$CLIENT_PID"
      event
      rand_sleep 0 1500
      start_client || { scenario_failed "the client did not come back"; break; }
    fi
  done
  drain 60 || note "the client did not get everything"
  finish "dlgp_sim and client SIGKILL and restart" "$rounds kills"
}

# Two sites: a hub server with the gateway and the store, a leaf server
# joined to it with the client on a node of its own. The link is cut by
# stopping the leaf server for a while; the store rides through the outage
# and the backlog arrives when the leaf is back.
scenario_two_sites() {
  local cuts=$1 i
  setup_scenario two_sites
  local hub leaf leafport
  hub=$(free_port) && leafport=$(free_port) && leaf=$(free_port) ||
    { scenario_failed "no free ports"; finish "two sites (hub and leaf), link cut" 0; return; }
  local leafconf="leafnodes { remotes = [ { url: \"nats-leaf://127.0.0.1:$leafport\" } ] }"
  local started=1
  start_nats hub "$hub" "leafnodes { listen: \"127.0.0.1:$leafport\" }" &&
    start_nats leaf "$leaf" "$leafconf" || started=0
  export TAVRO_NATS_URL="nats://127.0.0.1:$hub"
  local site_b=(TAVRO_NATS_URL="nats://127.0.0.1:$leaf" TAVRO_NODE="${TAVRO_NODE}B")
  if [ "$started" = 1 ] && start_sim && start_store &&
    wait_until 20 env "${site_b[@]}" "$BIN/tavro_client" ping "$TAVRO_NODE" "$STORE" &&
    start_client "${site_b[@]}" &&
    ask "${site_b[@]}" -- --node "$TAVRO_NODE" && wait_until 20 test -s "$RECEIVED"; then
    for ((i = 1; i <= cuts; i++)); do
      rand_sleep 500 1500
      stop_pid "$NATS_PID_leaf"
      event
      rand_sleep 2000 4000
      start_nats leaf "$leaf" "$leafconf" || { scenario_failed "the leaf server did not come back"; break; }
      event
    done
    drain 90 || note "the client did not get everything"
  else
    scenario_failed "could not start the two sites"
  fi
  finish "two sites (hub and leaf), link cut" "$cuts cuts"
}

# A cluster of three messaging servers, joined by routes on loopback. The
# store, the gateway and the client are each connected first to a server
# of their own, each given the whole list in its own order. The server the
# store is connected to is killed, in turn while storing (the server of
# its receiving connection) and during a catch-up (the server of the
# stream its forwarder opened for it), and started again a moment later:
# the store's connections move to the next server of its list, and the
# cluster carries the traffic on. Each server's monitoring port tells
# where the store's connections are (the server lists them by name).
scenario_cluster_server_kills() {
  local kills=$1 i
  local name="NATS cluster of 3, the store's server SIGKILL (storing, catch-up)"
  setup_scenario cluster
  CLUSTER_PORT=() CLUSTER_MON=()
  local route=() k
  for k in 0 1 2; do
    CLUSTER_PORT[k]=$(free_port) && route[k]=$(free_port) && CLUSTER_MON[k]=$(free_port) ||
      { scenario_failed "no free ports"; finish "$name" 0; return; }
  done
  cluster_conf() {
    local routes="" j
    for j in 0 1 2; do
      [ "$j" = "$1" ] || routes+="${routes:+, }\"nats-route://127.0.0.1:${route[j]}\""
    done
    printf 'http: 127.0.0.1:%s\ncluster { name: tavro_faults\n listen: 127.0.0.1:%s\n routes: [ %s ] }' \
      "${CLUSTER_MON[$1]}" "${route[$1]}" "$routes"
  }
  url_list() {
    local out="" x
    for x in "$@"; do out+="${out:+,}nats://127.0.0.1:${CLUSTER_PORT[x]}"; done
    echo "$out"
  }
  local started=1
  for k in 0 1 2; do start_nats "c$k" "${CLUSTER_PORT[k]}" "$(cluster_conf "$k")" || started=0; done
  local client_env=(TAVRO_NATS_URL="$(url_list 2 0 1)")
  export TAVRO_NATS_URL; TAVRO_NATS_URL=$(url_list 0 1 2)
  local moves=0 at what before
  # The servers have joined when the store is reached from the client's.
  if [ "$started" = 1 ] &&
    TAVRO_NATS_URL=$(url_list 1 2 0) start_sim && start_store &&
    wait_until 20 env "${client_env[@]}" "$BIN/tavro_client" ping "$TAVRO_NODE" "$STORE" &&
    start_client "${client_env[@]}" && ask "${client_env[@]}" &&
    wait_until 20 test -s "$RECEIVED"; then
    for ((i = 1; i <= kills; i++)); do
      if ((i % 2 == 0)); then  # during a catch-up
        stop_pid "$CLIENT_PID"
        rand_sleep 500 1500
        start_client "${client_env[@]}" || { scenario_failed "the client did not come back"; break; }
        # The forwarder notices the client within a second and opens a
        # stream for the backlog.
        wait_until 5 store_stream_open
        rand_sleep 0 100
        what=stream
      else
        rand_sleep 300 1500
        what=receive
      fi
      at=$(store_server "$what")
      [ -n "$at" ] || at=$(store_server receive)
      [ -n "$at" ] || { scenario_failed "no server holds the store's connection before kill $i"; break; }
      before=$(grep -c 'connection restored' "$TAVRO_LOG_DIR/$STORE.log")
      local pid_var="NATS_PID_c$at"
      kill_pid "${!pid_var}"
      event
      wait_until 30 store_moved "$before" "$at" ||
        { scenario_failed "the store did not move to another server after kill $i"; break; }
      moves=$((moves + 1))
      wait_until 30 env "${client_env[@]}" "$BIN/tavro_client" ping "$TAVRO_NODE" "$STORE" ||
        { scenario_failed "the store is not reached through the cluster after kill $i"; break; }
      rand_sleep 300 1500
      start_nats "c$at" "${CLUSTER_PORT[at]}" "$(cluster_conf "$at")" ||
        { scenario_failed "server $at did not come back"; break; }
      event
    done
    drain 90 || note "the client did not get everything"
  else
    scenario_failed "could not start the cluster"
  fi
  unset -f cluster_conf url_list
  finish "$name" "$kills kills" /dev/null "the store moved to another server $moves times"
}

# http_get PORT PATH: the body and headers of a loopback HTTP answer.
http_get() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" "$2" >&3
    cat <&3' _ "$1" "$2" 2>/dev/null
}

# store_server PURPOSE: the index of the cluster server that holds the
# store's connection of that purpose (receive, stream, send); nothing when
# none does.
store_server() {
  local k
  for k in 0 1 2; do
    http_get "${CLUSTER_MON[k]}" "/connz?limit=4096" |
      grep -qF "\"name\": \"$STORE ($1)\"" && { echo "$k"; return 0; }
  done
  return 0
}

store_stream_open() { [ -n "$(store_server stream)" ]; }

# store_moved COUNT INDEX: the store has restored a connection since its
# log had COUNT such lines, and its receiving connection is on a server
# other than INDEX.
store_moved() {
  local now on
  now=$(grep -c 'connection restored' "$TAVRO_LOG_DIR/$STORE.log")
  on=$(store_server receive)
  [ "$now" -gt "$1" ] && [ -n "$on" ] && [ "$on" != "$2" ]
}

# A client that flaps: away and back every few seconds for SECONDS, half
# the time ended with SIGKILL. The store's memory is sampled throughout and
# must stay flat: the last third's average within 20% (and 8 MiB) of the
# first third's.
scenario_flapping_client() {
  local seconds=$1 flaps=0 end
  setup_scenario flapping_client
  own_nats && start_story || { scenario_failed "could not start"; finish "flapping client (away and back every few s, ${seconds} s)" 0; return; }
  end=$(($(date +%s) + seconds))
  local rss=()
  while [ "$(date +%s)" -lt "$end" ]; do
    rand_sleep 1000 3000
    if ((flaps % 2)); then kill_pid "$CLIENT_PID"; else stop_pid "$CLIENT_PID"; fi
    event
    rand_sleep 500 2500
    start_client || { scenario_failed "the client did not come back"; break; }
    flaps=$((flaps + 1))
    rss+=("$(store_rss_kb)")
  done
  drain 60 || note "the client did not get everything"
  local n=${#rss[@]} third first=0 lastsum=0 i memo=""
  third=$((n / 3))
  if [ "$third" -ge 1 ]; then
    for ((i = 0; i < third; i++)); do first=$((first + rss[i])); done
    for ((i = n - third; i < n; i++)); do lastsum=$((lastsum + rss[i])); done
    first=$((first / third)) lastsum=$((lastsum / third))
    memo="store RSS $((first / 1024)) -> $((lastsum / 1024)) MiB"
    if [ "$lastsum" -gt $((first + first / 5 + 8192)) ]; then
      SCENARIO_FAIL="memory grew: $memo"
    fi
  fi
  finish "flapping client (away and back every few s, ${seconds} s)" "$flaps flaps" /dev/null "$memo"
}

# A full disk under the data directory while storing, the client away: a
# small file system of the scenario's own (tmpfs) when it may mount one,
# else the file size limit of the store process. Appends are refused with
# a clear line, nothing stored is lost, storing goes on when room returns.
scenario_full_disk() {
  setup_scenario full_disk
  local how=""
  if [ -z "${FAULTS_NO_MOUNT:-}" ] && [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=24m tmpfs "$TAVRO_DATA_DIR" 2>/dev/null; then
    how="tmpfs of 24 MiB"
    MOUNTED="$TAVRO_DATA_DIR"
  else
    note "cannot mount a file system here; the file size limit stands in for a full disk"
    how="file size limit"
  fi
  export TAVRO_QUEUE_SEGMENT_KB=1024
  RATE=200
  if ! { own_nats && start_story; }; then
    scenario_failed "could not start"
  else
    stop_pid "$CLIENT_PID"
    sleep 1
    if [ -n "${MOUNTED:-}" ]; then
      # Fill what is left, and keep storing against the full disk.
      dd if=/dev/zero of="$TAVRO_DATA_DIR/filler" bs=64k 2>/dev/null
      event
      sleep 3
      rm -f "$TAVRO_DATA_DIR/filler"
      event
    else
      # The store starts again with a file size limit 64 KiB above its
      # newest queue segment (ulimit -f counts KiB here).
      kill_pid "$STORE_PID"
      local used; used=$(($(stat -c %s "$(newest_segment)") / 1024))
      (trap '' XFSZ; ulimit -f $((used + 64)); exec "$BIN/store_process" "$DLGP") \
        >>"$WORK/store_process.out" 2>&1 &
      STORE_PID=$!
      STARTED+=("$STORE_PID")
      event
      sleep 4
      kill_pid "$STORE_PID"
      start_store
      event
    fi
    sleep 2
    start_client
    drain 90 || note "the client did not get everything"
    local refused
    refused=$(cat "$TAVRO_LOG_DIR"/*.log "$WORK"/store_process.out 2>/dev/null |
      grep -c 'could not be queued' || true)
    note "store lines about the full disk: $refused"
    [ "$refused" -gt 0 ] || SCENARIO_FAIL="no append was refused"
    grep -q 'could not be queued.*No space left on device' "$TAVRO_LOG_DIR/$STORE.log" ||
      SCENARIO_FAIL="no line said the disk was full"
    how="$how, $refused refusal lines"
  fi
  stop_all
  [ -n "${MOUNTED:-}" ] && umount "$MOUNTED" 2>/dev/null
  MOUNTED=""
  unset TAVRO_QUEUE_SEGMENT_KB
  RATE=50
  finish "full disk under the data directory" 1 /dev/null "$how"
}

# The store has spawned its forwarders since log line N, or has ended.
past_start_up() {
  ! alive "$STORE_PID" ||
    tail -n +"$(($1 + 1))" "$TAVRO_LOG_DIR/$STORE.log" | grep -q 'Spawn ForwardThread'
}

# The store queue of the client's replies, and its newest segment.
client_queue() { echo "$TAVRO_DATA_DIR/TAVRO_STORE_${TAVRO_NODE}.${CLIENT}"; }
newest_segment() { find "$(client_queue)" -name '*.seg' | sort | tail -1; }

# Damaged files: with the client away and a backlog stored, the store and
# the gateway stop, the file is damaged (KIND: flip or cut, in WHAT: the
# newest queue segment or the scan list file), and everything starts
# again. A damaged queue tail is cut at open, and said so; the record it
# held (the newest) is excused, every record before it must arrive. A list
# file that does not load ends the store at start-up, the block logged (as
# start-up is specified to do); the operator then moves the file aside and
# starts it again, the client asks again, and every stored record arrives.
scenario_damaged() {
  local what=$1 kind=$2
  setup_scenario "damaged_${what}_$kind"
  local name="damaged $what file: $kind" said="" how=""
  EXCUSED="$WORK/excused.txt"
  : >"$EXCUSED"
  if ! { own_nats && start_story; }; then
    scenario_failed "could not start"
    finish "$name" 0
    return
  fi
  stop_pid "$CLIENT_PID"
  sleep 2
  stop_pid "$SIM_PID"
  stop_pid "$STORE_PID"
  event
  local target size at
  if [ "$what" = queue ]; then
    target=$(newest_segment)
    # The newest record in the queue is the one the damage takes.
    "$BIN/sfctl" peek "$(client_queue)" --count 1000000 2>/dev/null |
      sed -n 's/.* trans=\([0-9]*\).*/1 \1/p' | tail -1 >"$EXCUSED"
    at=$(($(stat -c %s "$target") - 7))  # inside the newest frame
  else
    target="$TAVRO_DATA_DIR/TAVRO_SCAN_LIST.$DLGP"
    at=0  # the signature: list files carry no checksum of their entries
  fi
  [ -f "$target" ] || { scenario_failed "no file to damage ($target)"; finish "$name" 0; return; }
  size=$(stat -c %s "$target")
  if [ "$kind" = flip ]; then
    local byte; byte=$(od -An -tu1 -j "$at" -N1 "$target" | tr -d ' ')
    # shellcheck disable=SC2059
    printf "$(printf '\\%03o' $((byte ^ 0x5A)))" |
      dd of="$target" bs=1 seek="$at" conv=notrunc 2>/dev/null
    how="byte $at flipped"
  else
    truncate -s $((size - 5)) "$target"
    how="last 5 bytes cut"
  fi
  local before; before=$(cat "$TAVRO_LOG_DIR/$STORE.log" 2>/dev/null | wc -l)
  start_store
  # It registers before it loads its lists: past the load, the forwarder of
  # the client's queue starts; on a list that does not load, it ends.
  wait_until 20 past_start_up "$before"
  if ! alive "$STORE_PID"; then
    said=$(tail -n +"$((before + 1))" "$TAVRO_LOG_DIR/$STORE.log" | grep -m1 'list load' || true)
    [ -n "$said" ] || SCENARIO_FAIL="the store ended without saying why"
    mv "$target" "$target.damaged"
    how="$how; the store ended on it, the file moved aside"
    start_store || scenario_failed "the store did not start with the damaged file moved aside"
  fi
  ask || scenario_failed "the store did not take the request again"
  start_sim
  start_client
  event
  drain 60 || note "the client did not get everything"
  if [ "$what" = queue ]; then  # the queue is opened by its forwarder, so said later
    said=$(cat "$TAVRO_LOG_DIR/$STORE.log" | tail -n +"$((before + 1))" |
      grep -m1 -iE 'SFQUEUE.*(cut|damag|skip|\.bad)' || true)
    [ -n "$said" ] || SCENARIO_FAIL="the store said nothing of the damaged queue"
  fi
  said=$(sed 's/^[0-9-]* [0-9:.]* //' <<<"$said" | sed "s|$WORK/data/||g" | cut -c1-100 | sed 's/|/\\|/g')
  finish "$name" 1 "$EXCUSED" "$how; said: $said"
  EXCUSED=""
}
