#!/usr/bin/env bash
# The folder stack, and a check that it holds: every #include "..." of a
# project header names a header of the same folder or of a folder lower in
# the stack. Prints the include graph by folder ("from -> to  count"), then
# every include that climbs, and exits 1 when there is one.
#   tools/layers.sh [--quiet]     (from anywhere in the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."

# Bottom first. A test folder tests/X stands where X stands; tests/support
# stands on the platform alone; tools, bench and fuzz stand on top. Only
# tests include test headers. A folder's test seams (X_testing.h, and the
# library's tavro_test.h) are for tests, benchmarks and fuzz targets, and
# for the folder's own files that define them.
STACK=(platform/tavro platform/os platform/sfqueue platform/queue_summary
  tests/support base queues lists forward store monitor core tools bench fuzz)

rank_of() {
  local d=$1 i
  case $d in
    tests/support*) d=tests/support ;;
    tests/e2e*) d=tools ;;
    tests/tools/*) d=tools ;;
    tests/*) d=${d#tests/} ;;
    tools/*) d=tools ;;
  esac
  for i in "${!STACK[@]}"; do
    if [ "${STACK[$i]}" = "$d" ]; then echo "$i"; return; fi
  done
  echo "unknown folder: $1" >&2
  exit 2
}

quiet=0
[ "${1:-}" = "--quiet" ] && quiet=1

edges=$(mktemp)
seams=$(mktemp)
trap 'rm -f "$edges" "$seams"' EXIT
git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c' | while read -r f; do
  from=$(dirname "$f")
  { grep -oE '^#include "[^"]+"' "$f" || true; } | sed -E 's/#include "(.*)"/\1/' | while read -r inc; do
    if [ -e "$inc" ]; then to=$(dirname "$inc")
    elif [ -e "$from/$inc" ]; then to=$from
    else continue; fi
    if [ "$to" != "$from" ]; then printf '%s %s %s\n' "$from" "$to" "$f"; fi
    case $inc in
      *_testing.h | */tavro_test.h)
        case $f in
          tests/* | bench/* | fuzz/*) ;;
          *) [ "$to" = "$from" ] || printf 'seam %s %s\n' "$inc" "$f" >&3 ;;
        esac ;;
    esac
  done
done >"$edges" 3>"$seams"

if [ "$quiet" -eq 0 ]; then
  echo "include graph by folder (from -> to: includes)"
  awk '{print $1" -> "$2}' "$edges" | sort | uniq -c | awk '{printf "  %-24s -> %-24s %s\n", $2, $4, $1}'
fi

climbs=0
while read -r from to file; do
  rf=$(rank_of "$from"); rt=$(rank_of "$to")
  [[ $to == tests/support* && $from == tests/* ]] && rt=0
  if [ "$rt" -gt "$rf" ] || { [[ $to == tests/* ]] && [[ $from != tests/* ]]; }; then
    echo "climbs: $file ($from) includes a header of $to"
    climbs=$((climbs + 1))
  fi
done <"$edges"
while read -r _ inc file; do
  echo "test seam: $file includes $inc"
  climbs=$((climbs + 1))
done <"$seams"
if [ "$climbs" -gt 0 ]; then
  echo "$climbs include(s) climb the stack or reach a test seam: ${STACK[*]}"
  exit 1
fi
[ "$quiet" -eq 1 ] || echo "no folder includes one above it: ${STACK[*]}"
exit 0
