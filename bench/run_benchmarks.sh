#!/usr/bin/env bash
# Runs the benchmarks of BIN_DIR that it knows and prints their results.
# Usage: bench/run_benchmarks.sh BIN_DIR   (./run bench exports TAVRO_NATS_URL)
set -uo pipefail
bin_dir=${1:?usage: run_benchmarks.sh BIN_DIR}
status=0

run() {
  local name=$1; shift
  local prog="$bin_dir/$name"
  if [[ ! -x "$prog" ]]; then
    echo "== $name: not built, skipped"
    return
  fi
  echo "== $name"
  "$prog" "$@" || { echo "== $name failed"; status=1; }
}

# One line per benchmark; each bounds its own running time.
run bench_messaging
run bench_queue
run bench_store
run bench_ingest
run bench_forward
run bench_forward_window
run bench_destinations
run bench_monitor

exit $status
