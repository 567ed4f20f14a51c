#!/bin/sh
# Downloads 1 GiB from a loopback server with calvisk's HTTP client and with curl, in the same run.
# Usage: bench/http_download.sh BUILD_FOLDER
# ratio = calvisk time / curl time (below 1: calvisk faster); RSS growth is calvisk's peak over idle.
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_http"
[ -x "$bench" ] || { echo "no $bench: build the bench_http target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-http.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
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

now() { date +%s.%N; }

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
