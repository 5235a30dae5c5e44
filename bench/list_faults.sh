#!/usr/bin/env bash
# Kills a process that saves the list files with SIGKILL at random moments,
# KILLS times (default 200), and checks after every kill that both list
# files still load whole. Usage: bench/list_faults.sh [BIN_DIR] [KILLS]
set -euo pipefail
bin_dir=${1:-$(dirname "$0")/../build/bin}
kills=${2:-200}
tool="$bin_dir/list_crash"
[[ -x "$tool" ]] || { echo "list_crash not built at $tool" >&2; exit 2; }
work=$(mktemp -d /tmp/list_faults.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TAVRO_LOG_DIR="$work/log"

"$tool" --dir "$work" save --rounds 1 >/dev/null
for ((i = 1; i <= kills; i++)); do
  "$tool" --dir "$work" save >/dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! "$tool" --dir "$work" check >/dev/null 2>"$work/check.err"; then
    echo "list_faults: kill $i left a list file that does not load whole:" >&2
    cat "$work/check.err" >&2
    exit 1
  fi
done
echo "list_faults: $kills kills, every list file loaded whole"
