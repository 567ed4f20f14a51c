#!/bin/sh
# One window's held messages: 1,000 of 1 MiB, then 1,000 logouts of 1 MiB, behind a place never sent, with
# a 64 MiB window bound and a 128 MiB process bound. Goals: the client grows by about the window's bound
# (the logouts, far larger than a logout ever is, are refused), and the history window still gets three
# quarters of what is left.
# Usage: bench/held_messages.sh BUILD_FOLDER
set -eu

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_held_messages"
[ -x "$bench" ] || { echo "no $bench: build the bench_held_messages target first" >&2; exit 1; }

out=$("$bench")
get() { echo "$out" | sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
echo "held 1 MiB messages at a 64 MiB window bound: $(get held) held, $(get refused) refused, the client grew $(get rss_growth_mib) MiB (goal < 72: the window's 64 MiB, and none of the logouts); the history window then got $(get history_calls) calls of 1 MiB (goal 48)"
