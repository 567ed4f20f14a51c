#!/bin/sh
# The video workspace against reference tools on the same data:
#   - a 1 GiB video from a loopback host into a project folder against `curl -o` followed by `sync` of the
#     same file, the download's peak memory for 64 MiB and for 1 GiB (it should not grow with the video),
#     and the time from a cancel to the download's return;
#   - listing 10,000 task records against reading the same record files, and how long a save started
#     meanwhile waits for the store lock.
# Usage: bench/video_vs_reference.sh BUILD_FOLDER. Times are the best of three; ratio = calvisk / reference.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_video"
[ -x "$bench" ] || { echo "no $bench: build the bench_video target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench-video.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The loopback host, in a process of its own so that its memory is not counted.
"$bench" serve 1073741824 > "$work/address" &
server_pid=$!
while [ ! -s "$work/address" ]; do sleep 0.05; done
base=$(cat "$work/address")

read -r big_s big_bytes big_rss <<EOT
$("$bench" download "$base/video" "$work/project" 3)
EOT
read -r small_s small_bytes small_rss <<EOT
$("$bench" download "$base/small" "$work/project" 1)
EOT
ref=$(best_of_three sh -c "curl -s -o '$work/ref.mp4' '$base/video' && sync '$work/ref.mp4'; rm -f '$work/ref.mp4'")
cancel_s=$("$bench" cancel "$base/endless" "$work/cancel")
awk -v c="$big_s" -v n="$big_bytes" -v r="$ref" -v a="$small_rss" -v b="$big_rss" -v k="$cancel_s" 'BEGIN {
  printf "video download of 1 GiB from loopback into the project folder: calvisk %.3f s (%.0f MiB/s), curl -o + sync %.3f s, ratio %.2f\n", c, n / c / 1048576, r, c / r
  printf "video download peak RSS: 64 MiB video %.1f MiB, 1 GiB video %.1f MiB, ratio %.2f\n", a / 1024, b / 1024, b / a
  printf "video download cancel: returned %.1f ms after the cancel, part file removed\n", k * 1000
}'
kill "$server_pid" 2>/dev/null || true
server_pid=

# Listing the local task records.
"$bench" make-records "$work/scope" 10000
read -r list_s list_tasks wait_s <<EOT
$("$bench" list "$work/scope" 3)
EOT
read_s=$("$bench" read-records "$work/scope" 3)
awk -v c="$list_s" -v n="$list_tasks" -v r="$read_s" -v w="$wait_s" 'BEGIN {
  printf "video task listing of 10,000 records (%d tasks): calvisk %.3f s, reading the record files alone %.3f s, ratio %.2f (goal <= 1.30); a save started meanwhile waited %.3f s for the store lock\n", n, c, r, c / r, w
}'
