#!/bin/sh
# Commands under load through the real dispatcher.
# 1. 3,000 create_video_generation_task calls pending on a loopback host that accepts and never answers;
#    beside them a call of the same command to a provider that answers at once, a client_status call to the
#    account service and a heartbeat round falling due; the same with no flood as reference. Goals: each
#    under 1 s (the round includes the watchdog's 250 ms tick), RSS growth under 64 MiB per 1,000 pending.
# 2. With the command threads bounded at 1,792 (as an open-files limit of 8,192 gives): 3,000 calls of
#    one page held by a silent host; beside them another page's call to a host that answers at once
#    (goal < 1 s), the flooding page's logout (goal < 1 s) and, from the logout on, the last of 300
#    account-bound image generations of a third page, two held by the gateway and the rest waiting for a
#    generation slot (goal < 1 s). Then, with every thread taken, 300 account-bound calls waiting for a
#    thread as the session ends (goal < 1 s for the last "SESSION_CANCELLED"), and the time to an answer
#    for a call that finds every thread taken.
# 3. 20 tasks polled every 10 s for 5 minutes against a provider that answers after 30 s. Goals: every
#    answer within 31 s of its call, never more than 20 x 3 calls pending.
# Each run is a process of its own, so that its peak threads and RSS are its own.
# Usage: bench/commands_under_load.sh BUILD_FOLDER [POLL_SECONDS]   (POLL_SECONDS: 300 by default)
set -eu

build=${1:?usage: $0 BUILD_FOLDER [POLL_SECONDS]}
poll_seconds=${2:-300}
bench="$build/bench/bench_commands_load"
[ -x "$bench" ] || { echo "no $bench: build the bench_commands_load target first" >&2; exit 1; }

get() { echo "$out" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

flood() {
  out=$("$bench" flood "$1")
  awk -v label="$2" -v s="$(get same_s)" -v c="$(get other_s)" -v h="$(get heartbeat_late_s)" \
      -v t="$(get peak_threads)" -v r="$(get peak_rss_mib)" -v g="$(get rss_per_1000_mib)" 'BEGIN {
    ss = (s < 0) ? "no answer within 75 s" : sprintf("answered in %.0f ms", s * 1000)
    cs = (c < 0) ? "no answer within 75 s" : sprintf("answered in %.0f ms", c * 1000)
    hs = (h < 0) ? "not within 75 s" : sprintf("late by %.0f ms", h * 1000)
    printf "commands under load, %s: the same command to a fast host %s (goal < 1 s), another command %s (goal < 1 s), heartbeat round %s (goal < 1 s), peak threads %d, peak RSS %.0f MiB, RSS per 1000 pending %.1f MiB (goal < 64)\n", label, ss, cs, hs, t, r, g
  }'
}

flood 0 "no flood"
flood 3000 "3000 calls pending on a silent host"

out=$("$bench" pages 3000 1792)
awk -v r="$(get refused)" -v o="$(get other_page_s)" -v l="$(get logout_s)" -v c="$(get last_cancelled_s)" \
    -v n="$(get cancelled)" 'BEGIN {
  printf "thread bound 1792, one page holding 3000 calls on a silent host (%d of them refused at once): another page'"'"'s fast call %s (goal < 1 s), logout %s (goal < 1 s), the last of 300 account-bound image generations after the logout %s, %d of them SESSION_CANCELLED (goal < 1 s)\n", r, (o < 0 ? "unanswered" : sprintf("answered in %.0f ms", o * 1000)), (l < 0 ? "unanswered" : sprintf("answered in %.0f ms", l * 1000)), (c < 0 ? "not all answered" : sprintf("answered in %.0f ms", c * 1000)), n
}'

out=$("$bench" nothread 1792)
awk -v w="$(get waiting)" -v q="$(get queued_cancelled_s)" -v n="$(get cancelled)" -v s="$(get no_thread_s)" \
    -v a="$(get answer)" 'BEGIN {
  printf "thread bound 1792, every thread taken: the last of %d account-bound calls waiting for a thread after the logout %s, %d of them SESSION_CANCELLED (goal < 1 s); a further call answered in %.2f s (%s)\n", w, (q < 0 ? "not all answered" : sprintf("answered in %.0f ms", q * 1000)), n, s, a
}'

out=$("$bench" poll 20 10 "$poll_seconds" 30)
awk -v d="$poll_seconds" -v s="$(get slowest_s)" -v p="$(get most_pending)" -v k="$(get peak_pending)" \
    -v u="$(get unanswered)" 'BEGIN {
  ss = (s < 0) ? sprintf("%d calls unanswered", u) : sprintf("slowest answer %.1f s", s)
  printf "20 tasks polled every 10 s for %d s, provider answering after 30 s: %s (goal <= 31 s), most pending as a round goes out %d (goal <= 60; %d for the instant the round and the answers of the one 30 s before it cross)\n", d, ss, p, k
}'
