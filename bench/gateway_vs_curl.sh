#!/bin/sh
# Gateway reception and body reading, one benchmark per process so that each peak RSS is its own.
# Usage: bench/gateway_vs_curl.sh BUILD_FOLDER
# Prints: the 256 MiB reception into the temporary file (flushed to the disk at its end) against curl -s -o
# of the same route followed by an fsync of curl's file (ratio below 1: calvisk faster; goal at most 1.1)
# with its peak RSS growth; parsing a 256 MiB JSON reply holding one base64
# string (peak RSS growth as a multiple of the body); an event stream of 50,000 events.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_gateway"
[ -x "$bench" ] || { echo "no $bench: build the bench_gateway target first" >&2; exit 1; }

set -- $(bench_fields BM_ReceiveIntoTemporaryFile real_time peak_rss_growth_MiB)
ours=$1
rss=$2
theirs=$(bench_fields BM_CurlSameRoute real_time)
printf 'receive 256 MiB into temporary file: %.0f ms, curl -s -o + fsync: %.0f ms, ratio %.2f (goal <= 1.1)\n' "$ours" "$theirs" \
  "$(python3 -c "print($ours / $theirs)")"
printf 'receive 256 MiB: peak RSS growth %.1f MiB\n' "$rss"

set -- $(bench_fields BM_ParseLargeBase64Document real_time peak_rss_growth_x_body)
printf 'parse 256 MiB JSON with one base64 string: %.0f ms, peak RSS growth %.2f x body\n' "$1" "$2"

set -- $(bench_fields BM_EventStream50k real_time)
printf 'event stream of 50,000 events: %.1f ms\n' "$1"
