#!/bin/sh
# The installer download at 1 GiB against curl -o plus sha256sum of the same file, in the same run, and
# the time from a cancel to the download's answer.
# Usage: bench/update_download.sh BUILD_FOLDER
# ratio = calvisk time / (curl + sha256sum) time (below 1: calvisk faster), also against the reference
# followed by a sync of its file, since the download flushes its file; RSS growth is calvisk's peak over
# idle.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_updates"
[ -x "$bench" ] || { echo "no $bench: build the bench_updates target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-updates.XXXXXX")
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
  [ "$tries" -le 100 ] || { echo "bench_updates --serve did not start" >&2; exit 1; }
  sleep 0.1
done
url=$(head -n 1 "$work/url")

start=$(now)
curl -s -o "$work/curl.bin" "$url"
sha=$(sha256sum "$work/curl.bin" | cut -d' ' -f1)
end=$(now)
# The download flushes the installer to disk before recording it; the same for the reference.
sync "$work/curl.bin"
synced=$(now)
rm -f "$work/curl.bin"

ours=$(TMPDIR="$work" "$bench" --download "$url" "$sha")
field() { echo "$ours" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
seconds=$(field seconds)
[ "$(field verified)" = true ] || { echo "the download did not verify: $ours" >&2; exit 1; }

awk -v a="$seconds" -v s="$start" -v e="$end" -v y="$synced" -v g="$(field rss_growth_mib)" -v n="$(field events)" 'BEGIN {
  c = e - s
  f = y - s
  printf "update download 1 GiB, hashed, flushed, %d progress events: calvisk %.2f s, curl -o + sha256sum %.2f s, ratio %.2f; with sync of the file %.2f s, ratio %.2f; peak RSS growth %.0f MiB\n", n, a, c, a / c, f, a / f, g
}'

cancel=$("$bench" --cancel 20)
get() { echo "$cancel" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
printf 'update cancel to answer (20 runs, 100 ms poll): mid-body median %s ms, max %s ms; waiting for headers median %s ms, max %s ms\n' \
  "$(get body_median_ms)" "$(get body_max_ms)" "$(get response_median_ms)" "$(get response_max_ms)"
