#!/bin/sh
# Reading a 256 MiB gateway reply holding one base64 string, against a bare simdjson DOM parse of the same
# file in the same run, one benchmark per process so that each peak RSS is its own.
# Usage: bench/json_vs_simdjson.sh BUILD_FOLDER
# ratio = calvisk time / simdjson time (below 1: calvisk faster); peak RSS growth as a multiple of the body.
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_json"
[ -x "$bench" ] || { echo "no $bench: build the bench_json target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-json.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
python3 - "$work/reply.json" <<'PY'
import sys
size = 256 << 20
head = b'{"created":1700000000,"data":[{"b64_json":"'
tail = b'","revised_prompt":"a quiet room"}],"usage":{"total_tokens":4160}}'
block = (b"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg+/" * 10923)[: 1 << 20]
with open(sys.argv[1], "wb") as out:
    out.write(head)
    left = size - len(head) - len(tail)
    while left > 0:
        n = min(left, len(block))
        out.write(block[:n])
        left -= n
    out.write(tail)
PY
export CALVISK_BENCH_JSON_FILE="$work/reply.json"

run() {
  "$bench" --benchmark_filter="^$1(/|\$)" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
row = json.load(sys.stdin)["benchmarks"][0]
if row.get("error_occurred"):
    sys.exit("'"$1"': " + row.get("error_message", "failed"))
print(row["real_time"], row["peak_rss_growth_x_body"])
'
}

set -- $(run BM_GatewayReplyParse)
ours=$1
ours_rss=$2
set -- $(run BM_SimdjsonDomParse)
theirs=$1
theirs_rss=$2
printf 'parse 256 MiB gateway reply (one base64 string): %.0f ms, bare simdjson DOM parse: %.0f ms, ratio %.2f (goal <= 1.5)\n' \
  "$ours" "$theirs" "$(python3 -c "print($ours / $theirs)")"
printf 'parse 256 MiB gateway reply: peak RSS growth %.2f x body (goal <= 2), bare simdjson DOM parse: %.2f x body\n' \
  "$ours_rss" "$theirs_rss"
