#!/bin/sh
# Downloads 1 GiB from a loopback server with calvisk's HTTP client and with curl, in the same run; then
# 50 MB over HTTP/2 from nghttpd (TLS) into memory and into a file, against curl --http2 into /dev/null
# and into a file (best of 5 runs each, goal: ratio at most 1.2).
# Usage: bench/http_download.sh BUILD_FOLDER
# ratio = calvisk time / curl time (below 1: calvisk faster); RSS growth is calvisk's peak over idle.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_http"
[ -x "$bench" ] || { echo "no $bench: build the bench_http target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-http.XXXXXX")
server=
h2server=
cleanup() {
  for pid in $server $h2server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bench" --serve 1024 > "$work/url" &
server=$!
tries=0
until [ -s "$work/url" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "bench_http --serve did not start" >&2; exit 1; }
  sleep 0.1
done
url=$(head -n 1 "$work/url")

ours=$("$bench" --download "$url" "$work/calvisk.bin")
seconds=$(echo "$ours" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
growth=$(echo "$ours" | sed -n 's/.*rss_growth_mib=\([0-9.]*\).*/\1/p')
size=$(stat -c %s "$work/calvisk.bin")
rm -f "$work/calvisk.bin"

start=$(now)
curl -s -o "$work/curl.bin" "$url"
end=$(now)
curl_size=$(stat -c %s "$work/curl.bin")
rm -f "$work/curl.bin"
[ "$size" = "$curl_size" ] || { echo "sizes differ: calvisk $size, curl $curl_size" >&2; exit 1; }

awk -v a="$seconds" -v s="$start" -v e="$end" -v g="$growth" 'BEGIN {
  c = e - s
  printf "http download 1 GiB: calvisk %.2f s, curl %.2f s, ratio %.2f, peak RSS growth %.0f MiB\n", a, c, a / c, g
}'

# ---- HTTP/2 from nghttpd ----
"$bench" --serve-h2 50 > "$work/h2" &
h2server=$!
tries=0
until [ -s "$work/h2" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "bench_http --serve-h2 did not start" >&2; exit 1; }
  sleep 0.1
done
h2url=$(cut -d' ' -f1 "$work/h2")
h2ca=$(cut -d' ' -f2 "$work/h2")

# Best of five of a command that prints seconds=<s>, and of curl into the given output.
best_ours() {
  best=
  for i in 1 2 3 4 5; do
    s=$("$bench" --get-h2 "$h2url" "$h2ca" "$1" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
    [ -n "$s" ] || { echo "calvisk HTTP/2 get failed" >&2; exit 1; }
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}
best_curl() {
  best=
  for i in 1 2 3 4 5; do
    s=$(curl -s --http2 --cacert "$h2ca" -o "$1" -w '%{time_total}' "$h2url")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

mem_ours=$(best_ours memory)
mem_curl=$(best_curl /dev/null)
file_ours=$(best_ours "$work/h2-calvisk.bin")
file_curl=$(best_curl "$work/h2-curl.bin")
[ "$(stat -c %s "$work/h2-calvisk.bin")" = "$(stat -c %s "$work/h2-curl.bin")" ] ||
  { echo "HTTP/2 sizes differ" >&2; exit 1; }
awk -v a="$mem_ours" -v c="$mem_curl" 'BEGIN {
  printf "http/2 50 MiB into memory: calvisk %.0f ms, curl --http2 -o /dev/null %.0f ms, ratio %.2f (goal <= 1.2)\n", a * 1000, c * 1000, a / c
}'
awk -v a="$file_ours" -v c="$file_curl" 'BEGIN {
  printf "http/2 50 MiB into a file: calvisk %.0f ms, curl --http2 -o file %.0f ms, ratio %.2f (goal <= 1.2)\n", a * 1000, c * 1000, a / c
}'
