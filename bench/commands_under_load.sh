#!/bin/sh
# Commands under load through the real dispatcher: 3,000 create_video_generation_task calls pending on a
# loopback host that accepts and never answers, and beside them a client_status call to the account
# service (which answers at once) and a heartbeat round falling due; the same with no flood as reference.
# Goals: the call answers and the round reaches the service within 1 s (the round includes the
# watchdog's 250 ms tick). Each run is a process of its own, so that its peak threads and RSS are its own.
# Usage: bench/commands_under_load.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_commands_load"
[ -x "$bench" ] || { echo "no $bench: build the bench_commands_load target first" >&2; exit 1; }

run() {
  out=$("$bench" "$1")
  get() { echo "$out" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
  awk -v label="$2" -v c="$(get call_s)" -v h="$(get heartbeat_late_s)" -v t="$(get peak_threads)" \
      -v r="$(get peak_rss_mib)" 'BEGIN {
    cs = (c < 0) ? "no answer within 75 s" : sprintf("answered in %.0f ms", c * 1000)
    hs = (h < 0) ? "not within 75 s" : sprintf("late by %.0f ms", h * 1000)
    printf "commands under load, %s: another command %s (goal < 1 s), heartbeat round %s (goal < 1 s), peak threads %d, peak RSS %.0f MiB\n", label, cs, hs, t, r
  }'
}

run 0 "no flood"
run 3000 "3000 calls pending on a silent host"
