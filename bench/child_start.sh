#!/bin/sh
# What starting a program costs as the client's memory grows: the median time start_child takes to start
# /bin/true with 0, 1 and 4 GiB of the client's memory touched (goal: the same at every size), and the
# client's next pass over that memory right after a start against one with no start before it (goal: the
# same). Each size is a process of its own.
# Usage: bench/child_start.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_child_start"
[ -x "$bench" ] || { echo "no $bench: build the bench_child_start target first" >&2; exit 1; }

for gib in 0 1 4; do
  out=$("$bench" "$gib" 21) || { echo "child start, $gib GiB touched: failed: $out" >&2; continue; }
  get() { echo " $out" | sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
  awk -v g="$gib" -v s="$(get start_ms)" -v a="$(get pass_after_start_ms)" -v p="$(get pass_ms)" 'BEGIN {
    printf "child start, %d GiB of the client'"'"'s memory touched: %.2f ms (median of 21); next pass over that memory %.0f ms after a start, %.0f ms without\n", g, s, a, p
  }'
done
