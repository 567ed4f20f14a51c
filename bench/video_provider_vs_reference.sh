#!/bin/sh
# The video workspace's direct calls against reference tools on the same data:
#   - a 50 MiB reference (its data URL some 70 MB of text) uploaded to a loopback image relay, and the
#     upload's peak memory against the data URL. curl 7.88's --data-urlencode refuses a value over 8 MB
#     ("out of memory"), so the reference is the same three fields encoded by Python's urlencode (timed
#     apart) and sent by `curl --data-binary`; the two encodings are compared byte for byte;
#   - the cloud catalogue of 10,000 rows paged from the https asset peer (every call signed and checked),
#     its total time and peak memory, against one curl fetching as many pages of the same size from an
#     https host (the transport alone, on one kept-alive connection).
# Usage: bench/video_provider_vs_reference.sh BUILD_FOLDER. Times are the best of three; ratio =
# calvisk / reference.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_video_provider"
[ -x "$bench" ] || { echo "no $bench: build the bench_video_provider target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-video-provider.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The relay, in a process of its own so that its memory is not counted.
"$bench" relay-serve > "$work/relay" &
server_pid=$!
while [ ! -s "$work/relay" ]; do sleep 0.05; done
relay=$(cat "$work/relay")
"$bench" make-data-url "$work/data-url" 50
read -r up_s up_bytes up_rss up_before <<EOT
$("$bench" relay-upload "$relay" "$work/data-url" 3)
EOT
if curl -s -o /dev/null --data-urlencode "base64@$work/data-url" "$relay/api/upload" 2>/dev/null; then
  ref_name="curl --data-urlencode"
  ref=$(best_of_three curl -s -o /dev/null --data-urlencode "base64@$work/data-url" --data-urlencode "format=png" \
    --data-urlencode "uploadcode=" "$relay/api/upload")
  encode=0
else
  ref_name="curl --data-binary of the form"
  encode=$(best_of_three python3 -c 'import sys, urllib.parse
data = open(sys.argv[1]).read()
open(sys.argv[2], "w").write(urllib.parse.urlencode([("base64", data), ("format", "png"), ("uploadcode", "")]))' \
    "$work/data-url" "$work/form")
  ref=$(best_of_three curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary "@$work/form" "$relay/api/upload")
  "$bench" relay-form "$work/data-url" "$work/our-form"
  if cmp -s "$work/form" "$work/our-form"; then same=yes; else same=NO; fi
  echo "reference upload form: identical to Python's urlencode of the same fields: $same"
fi
awk -v c="$up_s" -v n="$up_bytes" -v r="$ref" -v e="$encode" -v name="$ref_name" -v p="$up_rss" -v b="$up_before" 'BEGIN {
  printf "reference upload of 50 MiB (data URL %.1f MB) to the loopback relay: calvisk %.3f s (encoding included), %s %.3f s (+ %.3f s to encode in Python), ratio %.2f (goal <= 1.2)\n", n / 1e6, c, name, r, e, c / r
  printf "reference upload peak RSS: %.1f MiB (%.1f MiB before the data URL was read), %.2f x the data URL (goal <= 1.5)\n", p / 1024, b / 1024, p * 1024 / n
}'
kill "$server_pid" 2>/dev/null || true
server_pid=

# The catalogue.
"$bench" catalog-serve 10000 > "$work/catalog" &
server_pid=$!
while [ ! -s "$work/catalog" ]; do sleep 0.05; done
read -r host peer_ca page_url page_ca calls < "$work/catalog"
read -r cat_s cat_rows cat_bytes cat_rss cat_before <<EOT
$("$bench" catalog "$host" "$peer_ca" 3)
EOT
: > "$work/curl.cfg"
i=0
while [ "$i" -lt "$calls" ]; do
  printf 'url = "%s"\noutput = "/dev/null"\n' "$page_url" >> "$work/curl.cfg"
  i=$((i + 1))
done
ref=$(best_of_three curl -s --cacert "$page_ca" -H 'Content-Type: application/json' -d '{}' -K "$work/curl.cfg")
awk -v c="$cat_s" -v n="$cat_rows" -v k="$calls" -v r="$ref" -v a="$cat_bytes" -v p="$cat_rss" -v b="$cat_before" 'BEGIN {
  printf "cloud catalogue of %d rows over https (%d signed calls): calvisk %.3f s, curl fetching %d pages on one connection %.3f s, ratio %.2f (goal <= 1.1)\n", n, k, c, k, r, c / r
  printf "cloud catalogue peak RSS: %.1f MiB (%.1f MiB before the listing), answer %.1f MiB\n", p / 1024, b / 1024, a / 1048576
}'
