#!/bin/sh
# The file layer's temporaries in a folder that others use too: one save while another process holds the
# folder's exclusive flock for 30 s (and a sidecar into another folder meanwhile), and the abandoned
# temporaries left after 20 s beside 32 writers, one more turning up every 10 ms.
# Usage: bench/folder_leftovers.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_folder_leftovers"
[ -x "$bench" ] || { echo "no $bench: build the bench_folder_leftovers target first" >&2; exit 1; }
command -v flock >/dev/null || { echo "folder leftovers: no flock program, skipped" >&2; exit 0; }

work=$(mktemp -d "$build/calvisk-bench-leftovers.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$bench" held-folder "$work/held" 30 | awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "save beside a folder held 30 s by another process: %.1f ms (sidecar into another folder meanwhile: %.1f ms)\n",
    v["save_ms"], v["other_sidecar_ms"]
}'
"$bench" writers "$work/busy" 20 32 | awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "abandoned temporaries after 20 s beside 32 writers: %d of %d left (at most %d at once)\n",
    v["left"], v["planted"], v["most_at_once"]
}'
