#!/usr/bin/env bash
# Lists the namespace-scope mutable state of the Store Process's libraries
# (every libsnf_*.a of a build; the platform's libraries are left out): the
# data and bss symbols, less what the compiler makes (guard variables,
# vtables, typeinfo, string literals), function-local statics and the
# constant tables named k.... One "library: symbol" a line.
# usage: tools/globals.sh [BUILD_DIR]   (default build/)
set -euo pipefail
dir=${1:-build}
[ -d "$dir" ] || { echo "usage: tools/globals.sh [BUILD_DIR]: $dir is not a build" >&2; exit 2; }
find "$dir" -name 'libsnf_*.a' | sort | while read -r lib; do
  nm -C --defined-only "$lib" 2>/dev/null |
    awk -v L="$(basename "$lib" .a)" '$2 ~ /^[bBdDsS]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print L ": " $0 }'
done | sed 's/(anonymous namespace)::/anon::/g' |
  grep -vE 'guard variable|vtable|typeinfo|\)::|^[^:]*: (__|\.L|_ZZ|\.str)|_GLOBAL__|anon::k[A-Z]|std::__ioinit' |
  sort -u
