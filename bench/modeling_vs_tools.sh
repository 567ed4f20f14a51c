#!/bin/sh
# The modeling tools at full size, each against its reference in the same run:
# - a 1 GiB GLB export in 256 chunks of 4 MiB through the dispatcher: the main thread's stall per chunk
#   (median, largest) and the finish, against base64 -d of each chunk appended with cat (ratio = calvisk /
#   reference, below 1: calvisk faster), also against the reference followed by a sync of its file, as
#   the finish flushes the export;
# - a CAD analysis of a 200 MiB drawing with the fake normalizer (hash, copy, start, wait), against
#   sha256sum + cp (+ sync of the copy, as the analysis flushes its copy);
# - saving and loading an 80 MiB project file, against writing the same bytes with a flush and parsing
#   the same text.
# Usage: bench/modeling_vs_tools.sh BUILD_FOLDER
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_modeling"
[ -x "$bench" ] || { echo "no $bench: build the bench_modeling target first" >&2; exit 1; }
normalizer="$build/tests/fake_cad_normalizer"

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-modeling.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
field() { echo "$1" | sed -n "s/.*$2=\([^ ]*\).*/\1/p"; }

# --- export ---
"$bench" --export-chunks "$work/chunks"
start=$(now)
for chunk in "$work"/chunks/chunk-*.b64; do
  base64 -d "$chunk" > "$work/piece"
  cat "$work/piece" >> "$work/reference.glb"
done
end=$(now)
sync "$work/reference.glb"
synced=$(now)
rm -f "$work/reference.glb" "$work/piece"
ours=$("$bench" --export "$work/chunks")
awk -v s="$start" -v e="$end" -v y="$synced" -v m="$(field "$ours" chunk_median_ms)" -v x="$(field "$ours" chunk_max_ms)" \
    -v f="$(field "$ours" finish_ms)" -v b="$(field "$ours" busy_s)" -v r="$(field "$ours" rss_growth_mib)" 'BEGIN {
  c = e - s
  y = y - s
  printf "export 1 GiB GLB in 256 chunks of 4 MiB through the dispatcher: stall per chunk median %.1f ms, largest %.1f ms; finish %.0f ms; commands in all %.2f s, base64 -d + cat %.2f s, ratio %.2f; with sync of the file %.2f s, ratio %.2f; peak RSS growth %.0f MiB\n", m, x, f, b, c, b / c, y, b / y, r
}'
rm -rf "$work/chunks"

# --- CAD analysis ---
if [ -x "$normalizer" ]; then
  head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/plan.dwg"
  cat "$work/plan.dwg" > /dev/null
  best=
  for run in 1 2 3; do
    start=$(now)
    sha256sum "$work/plan.dwg" > /dev/null
    cp "$work/plan.dwg" "$work/copy.dwg"
    sync "$work/copy.dwg"
    end=$(now)
    rm -f "$work/copy.dwg"
    t=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
    best=$(awk -v a="${best:-$t}" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
  done
  ours=$("$bench" --cad "$work/plan.dwg" "$work/cad" 3 "$normalizer")
  awk -v o="$(field "$ours" min_s)" -v m="$(field "$ours" median_s)" -v r="$best" 'BEGIN {
    printf "CAD analysis of a 200 MiB drawing with the fake normalizer (hash, flushed copy, start, wait): best %.2f s (median %.2f s), sha256sum + cp + sync %.2f s, ratio %.2f\n", o, m, r, o / r
  }'
  rm -f "$work/plan.dwg"
else
  echo "CAD analysis: skipped, no $normalizer (the tests are not built)"
fi

# --- project file ---
ours=$("$bench" --project "$work/project" 80)
awk -v s="$(field "$ours" save_ms)" -v l="$(field "$ours" load_ms)" -v w="$(field "$ours" write_ms)" \
    -v p="$(field "$ours" parse_ms)" -v n="$(field "$ours" bytes)" -v r="$(field "$ours" load_rss_growth_mib)" 'BEGIN {
  printf "project file of %.0f MiB: save %.0f ms, load %.0f ms; writing the same bytes flushed %.0f ms, save ratio %.2f (goal <= 1.50); parsing the same text %.0f ms (load ratio %.2f); load peak RSS growth %.0f MiB\n", n / 1048576, s, l, w, s / w, p, l / p, r
}'
# A 64 MiB load with its answer's text made, as the page gets it: render records (long strings), and
# walls alone (many small values).
for shape in renders walls; do
  rm -rf "$work/project"
  if [ "$shape" = walls ]; then ours=$("$bench" --project "$work/project" 64 walls); else ours=$("$bench" --project "$work/project" 64); fi
  awk -v shape="$shape" -v n="$(field "$ours" bytes)" -v a="$(field "$ours" answer_ms)" \
      -v r="$(field "$ours" answer_rss_growth_mib)" 'BEGIN {
    printf "project load of %.0f MiB (%s) with its answer text: %.0f ms, peak RSS growth %.0f MiB\n", n / 1048576, shape, a, r
  }'
done
