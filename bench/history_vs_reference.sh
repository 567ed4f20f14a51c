#!/bin/sh
# The generation history against reference tools on the same files:
#   - listing a project tree of 100,000 files (limit 200) against the same selection by shell tools (`find`
#     printing each file's time, `sort`, `head`), and the peak memory of the listing for 10,000 and for
#     100,000 files (it should not grow with the tree);
#   - the pending listing of 10,000 records against merely reading the same record files, and how long a
#     second thread waits for the history save lock meanwhile;
#   - saving one 16 MiB generated image end to end against `cp` + `sync` of the same bytes twice.
# Usage: bench/history_vs_reference.sh BUILD_FOLDER. Times are the best of three; ratio = calvisk / reference.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_history"
[ -x "$bench" ] || { echo "no $bench: build the bench_history target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-history.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Project listing.
"$bench" make-tree "$work/small" 10000
"$bench" make-tree "$work/large" 100000
find "$work/large" -printf '%T@ %p\n' > /dev/null  # into the cache, for both
read -r small_s small_rows small_rss <<EOT
$("$bench" list "$work/small" 3)
EOT
read -r large_s large_rows large_rss <<EOT
$("$bench" list "$work/large" 3)
EOT
ref=$(best_of_three sh -c "find '$work/large' -type f -printf '%T@ %p\n' | sort -rn | head -n 200")
awk -v c="$large_s" -v n="$large_rows" -v r="$ref" -v a="$small_rss" -v b="$large_rss" 'BEGIN {
  printf "history listing of 100,000 files (limit 200): calvisk %.3f s (%.0f rows/s, %.0f files walked/s), find | sort | head %.3f s, ratio %.2f\n", c, n / c, 100000 / c, r, c / r
  printf "history listing peak RSS: 10,000 files %.1f MiB, 100,000 files %.1f MiB, ratio %.2f\n", a / 1024, b / 1024, b / a
}'
rm -rf "$work/small" "$work/large"

# Pending listing.
"$bench" make-pending "$work/pending" 10000
read -r pending_s pending_rows hold_s <<EOT
$("$bench" pending "$work/pending" 3)
EOT
ref=$("$bench" read-records "$work/pending" 3)
awk -v c="$pending_s" -v n="$pending_rows" -v h="$hold_s" -v r="$ref" 'BEGIN {
  printf "history pending listing of 10,000 records (%d rows): calvisk %.3f s, reading the record files alone %.3f s, ratio %.2f (goal <= 1.5); another thread waited %.3f s for the history save lock, %.2f x the reads (goal: the lock held for the reads only)\n", n, c, r, c / r, h, h / r
}'
rm -rf "$work/pending"

# Saving one 16 MiB image.
head -c 16777216 /dev/urandom > "$work/source.png"
ours=$("$bench" save "$work/save" 16 3)
copy_twice() { cp "$work/source.png" "$work/a.png" && sync "$work/a.png" && cp "$work/source.png" "$work/b.png" && sync "$work/b.png"; rm -f "$work/a.png" "$work/b.png"; }
ref=$(best_of_three copy_twice)
awk -v c="$ours" -v r="$ref" 'BEGIN {
  printf "history save of one 16 MiB image (pending copy, project copy, sidecar, record): calvisk %.3f s, cp + sync twice %.3f s, ratio %.2f\n", c, r, c / r
}'
