#!/bin/sh
# How long a read_local_image waits while a save dialog stays open (a stand-in that keeps the main loop
# turning and never answers; it gives up after 5 s), while a 64 MiB project loads, and while a 64 MiB CAD
# document loads, through the real dispatcher and a main loop that turns every 2 ms (goal: under 50 ms
# each). Each case is a process of its own.
# Usage: bench/read_while_busy.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_read_while_busy"
[ -x "$bench" ] || { echo "no $bench: build the bench_read_while_busy target first" >&2; exit 1; }

# On the disk the build lives on, not a memory file system, so that the reads cost what they cost.
work=$(mktemp -d "$build/calvisk-bench-read.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

run() {
  out=$("$bench" "$1" "$work/$1") || { echo "read while busy, $2: failed: $out" >&2; return 0; }
  read_ms=$(echo "$out" | sed -n 's/.*read_ms=\([^ ]*\).*/\1/p')
  if [ "$read_ms" = never ]; then
    echo "read_local_image wait, $2: no answer within 5000 ms (goal < 50)"
  else
    awk -v label="$2" -v r="$read_ms" 'BEGIN { printf "read_local_image wait, %s: %.0f ms (goal < 50)\n", label, r }'
  fi
}

run dialog "while start_model_export_save's save dialog stays open"
run project "while zendur_load_project of a 64 MiB project runs"
run cad "while zendur_load_cad_document of a 64 MiB CAD document runs"
