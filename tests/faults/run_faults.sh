#!/usr/bin/env bash
# The faults of the whole system, through real processes and messaging
# servers of its own on loopback: store_process killed with SIGKILL while
# storing and while forwarding, nats-server killed and restarted, the
# gateway and the client killed and restarted, two sites whose link is
# cut, a client that flaps, a full disk, damaged queue and list files.
# Every scenario compares the gateway's record (every reply it sent, and
# whether the send succeeded) with the client's: a reply whose send
# succeeded must reach the client, in order; duplicates only right after a
# fault. Prints a markdown table; exit 0 when every scenario passed, 1 when
# one did not (its files are kept and named), 2 when it could not run.
#
# usage: tests/faults/run_faults.sh [--short|--long] [--keep] BIN_DIR
#   --short  a few faults of each kind, about two minutes (./run test)
#   --long   at least 200 store kills, minutes of flapping (./run faults)
#   --keep   keep every scenario's files, not only a failed one's
#   FAULTS_ONLY=REGEX runs only the scenarios whose function name matches,
#   FAULTS_SKIP=REGEX all but those (the table says which were skipped);
#   FAULTS_NO_MOUNT=1 makes the full disk a file size limit, as where mounting is not allowed.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
MODE=short
BIN=""
KEEP_ALL=""
for a in "$@"; do
  case "$a" in
    --short) MODE=short ;;
    --long) MODE=long ;;
    --keep) KEEP_ALL=1 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run_faults: unknown option $a" >&2; exit 2 ;;
    *) BIN=$(cd "$a" && pwd) ;;
  esac
done
for p in dlgp_sim store_process tavro_client sfctl; do
  [ -n "$BIN" ] && [ -x "$BIN/$p" ] || { echo "run_faults: no $p in BIN_DIR '${BIN}'" >&2; exit 2; }
done
command -v nats-server >/dev/null || { echo "run_faults: nats-server is not installed" >&2; exit 2; }

# shellcheck source=tests/faults/lib.sh
. "$HERE/lib.sh"
# shellcheck source=tests/faults/scenarios.sh
. "$HERE/scenarios.sh"

ROWS=() FAILED=() KEEP=() SKIPPED=() MOUNTED="" RATE=50 SCENARIO_FAIL=""
cleanup() {
  stop_all
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The whole run is one function, so the shell has read all of it before it
# starts (an edit of this file meanwhile cannot change a run under way).
main() {
  if [ "$MODE" = long ]; then
    STORING_KILLS=120 FORWARDING_KILLS=80 NATS_RESTARTS=20 ROUNDS=30 CUTS=8 FLAP_S=300
    CLUSTER_KILLS=20
  else
    STORING_KILLS=4 FORWARDING_KILLS=3 NATS_RESTARTS=2 ROUNDS=4 CUTS=1 FLAP_S=15
    CLUSTER_KILLS=2
  fi

  run() {
    [ -n "${FAULTS_ONLY:-}" ] && ! [[ "$1" =~ $FAULTS_ONLY ]] && return 0
    if [ -n "${FAULTS_SKIP:-}" ] && [[ "$1" =~ $FAULTS_SKIP ]]; then
      printf '== %s skipped (FAULTS_SKIP)\n' "${1#scenario_}" >&2
      SKIPPED+=("${1#scenario_}")
      return 0
    fi
    printf '== %s\n' "${1#scenario_} ${*:2}" >&2
    "$@"
  }
  run scenario_store_kills_storing "$STORING_KILLS"
  run scenario_store_kills_forwarding "$FORWARDING_KILLS"
  run scenario_nats_restarts "$NATS_RESTARTS"
  run scenario_sim_and_client_restarts "$ROUNDS"
  run scenario_two_sites "$CUTS"
  run scenario_cluster_server_kills "$CLUSTER_KILLS"
  run scenario_flapping_client "$FLAP_S"
  run scenario_full_disk
  for what in queue list; do
    for kind in flip cut; do run scenario_damaged "$what" "$kind"; done
  done

  echo
  echo "Faults of the whole system ($MODE form, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores)"
  echo
  echo "| scenario | iterations | replies sent | delivered | lost | duplicates | time | result | notes |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
  echo
  [ ${#SKIPPED[@]} -gt 0 ] && echo "skipped: ${SKIPPED[*]}"
  if [ ${#FAILED[@]} -gt 0 ]; then
    echo "failed: ${FAILED[*]}"
    echo "kept: ${KEEP[*]}"
    exit 1
  fi
  echo "every scenario passed"
}
main
exit