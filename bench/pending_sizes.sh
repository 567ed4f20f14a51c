#!/bin/sh
# What the pending history does with the sizes the client writes:
#   - images saved with large history metadata while their project folder cannot be made: whether each is
#     listed, settled when the page stores the metadata, listed again and retried into a chosen folder, and
#     whether a retry's 8.5 MB location record is listed;
#   - retrying pending images of 60, 70 and 150 MB into their target: time and peak RSS (the copy is made a
#     piece at a time, so the peak should not grow with the image);
#   - a 1 TiB sparse file as a record, as a location record and as a retried image: what each gets, how fast.
# Usage: bench/pending_sizes.sh BUILD_FOLDER.
set -eu
build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_history"
[ -x "$bench" ] || { echo "no $bench: build the bench_history target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-sizes.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$bench" sizes "$work/sizes" | sed 's/^/pending sizes: /'
for mb in 60 70 150; do
  read -r seconds rss answer <<EOT
$("$bench" retry-image "$work/retry-$mb" "$mb")
EOT
  mib=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  echo "pending retry of a $mb MB image: $answer in $seconds s, peak RSS $mib MiB"
  rm -rf "$work/retry-$mb"
done
"$bench" huge "$work/huge" | sed 's/^/pending huge: /'
