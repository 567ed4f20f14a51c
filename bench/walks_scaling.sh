#!/bin/sh
# Walks over outside input at n, 2n, 4n and 8n, each figure the best of three runs: redacting the session
# token from a gateway message that repeats it k times (and the same message without it), and 1,000
# asset lookups after a history's files were allowed by 1, 2, 4 and 8 listings of it.
# Usage: bench/walks_scaling.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_walks"
[ -x "$bench" ] || { echo "no $bench: build the bench_walks target first" >&2; exit 1; }

for k in 20000 40000 80000 160000; do
  set -- $("$bench" redaction "$k")
  awk -v k="$k" -v w="$1" -v o="$2" \
    'BEGIN { printf "redaction, token %d times: %.1f ms (without the token: %.1f ms)\n", k, w * 1000, o * 1000 }'
done

# The same 10,000 files listed 1, 2, 4 and 8 times, then 80,000 files listed once.
for run in "10000 1" "10000 2" "10000 4" "10000 8" "80000 1"; do
  set -- $run
  s=$("$bench" asset-lookups "$1" "$2")
  awk -v f="$1" -v l="$2" -v s="$s" \
    'BEGIN { printf "asset scope, 1,000 lookups after %d files listed %d times: %.2f ms\n", f, l, s * 1000 }'
done
