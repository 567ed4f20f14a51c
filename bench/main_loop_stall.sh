#!/bin/sh
# The main loop's longest stall while each sync command that may wait meets its slow case, through the
# real dispatcher and a main loop that turns every 2 ms (goal: under 50 ms): the history metadata while a
# writer holds the save lock through its retry pauses, opening a video with an opener that takes 3 s, the
# CAD cancel of a normalizer whose descendant left its group holding the pipes, a 256 MiB GLB export (64
# chunks of 4 MiB, the finish flushing the file) and a 64 MiB project saved and loaded. Each case is a
# process of its own.
# Usage: bench/main_loop_stall.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_main_loop_stall"
[ -x "$bench" ] || { echo "no $bench: build the bench_main_loop_stall target first" >&2; exit 1; }

# On the disk the build lives on, not a memory file system, so that the flushes cost what they cost.
work=$(mktemp -d "$build/calvisk-bench-stall.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The normalizer: starts a descendant in a session of its own that keeps its output open, then sleeps.
normalizer="$work/escaping-normalizer"
cat > "$normalizer" <<'SH'
#!/bin/sh
out=$5
setsid sleep 60 &
echo $! > "$out/escaped.pid.tmp" && mv "$out/escaped.pid.tmp" "$out/escaped.pid"
sleep 60
SH
chmod 0755 "$normalizer"

run() {
  out=$("$bench" "$1" "$work/$1" "$normalizer") || { echo "main loop stall, $2: failed: $out" >&2; return 0; }
  get() { echo "$out" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
  awk -v label="$2" -v s="$(get stall_ms)" -v a="$(get answer_ms)" 'BEGIN {
    printf "main loop stall, %s: longest main-loop stall %.0f ms (goal < 50), answered in %.0f ms\n", label, s, a
  }'
}

run persist "persist_generation_history_metadata with the history save lock held by a writer in its 1 s + 3 s retry pauses"
run open-video "open_local_video_path with an opener that takes 3 s"
run cad-cancel "zendur_cancel_cad_job of a normalizer whose descendant left its group holding the pipes"
run export "start/append x64/finish_model_export_save of a 256 MiB GLB flushed at the finish"
run project "zendur_save_project + zendur_load_project of a 64 MiB project"
