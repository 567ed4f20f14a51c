#!/bin/sh
# Our shell against a bare WebKitGTK program, under Xvfb: bench/webkit/run.sh <build folder>
# One line per figure: ours, the reference, and ours / reference (each against its reference in the same
# run); memory lines give the native process's peak resident growth over a call against the call's size.
set -eu
build=${1:?usage: bench/webkit/run.sh <build folder>}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${CALVISK_BENCH_UNDER_XVFB:-}" ]; then
  export CALVISK_BENCH_UNDER_XVFB=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  export GDK_BACKEND=x11
  exec xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp" "$0" "$@"
fi
shell=$(find "$build" -name webkit_shell_bench -type f | head -n 1)
bare=$(find "$build" -name webkit_bare_bench -type f | head -n 1)
dist=$here/dist
[ -x "$shell" ] && [ -x "$bare" ] || { echo "build webkit_shell_bench and webkit_bare_bench first" >&2; exit 1; }

# Median of three runs of a command that prints one number.
median3() {
  for _ in 1 2 3; do "$@" 2>/dev/null; done | sort -g | sed -n 2p
}
# The smallest of three runs of a command that prints one number.
best3() {
  for _ in 1 2 3; do "$@" 2>/dev/null; done | sort -g | head -n 1
}
# The smaller of numbers.
least() { printf '%s\n' "$@" | sort -g | head -n 1; }
line() { awk -v n="$1" -v o="$2" -v r="$3" -v u="$4" -v g="${5:-}" \
  'BEGIN { printf "%-48s ours %9.1f %s   bare %9.1f %s   ratio %.2f%s\n", n, o, u, r, u, o / r, g }'; }
# Large calls print "ms <ms> [rss <bytes>] message <bytes>" per call: the best time, the largest growth.
large_ms() { awk '$1 == "ms" { if (best == "" || $2 < best) best = $2 } END { print best }'; }
large_field() { awk -v f="$1" '{ for (i = 1; i < NF; i++) if ($i == f && $(i + 1) > m) m = $(i + 1) } END { print m + 0 }'; }
memory() { awk -v n="$1" -v r="$2" -v b="$3" -v w="$4" -v g="$5" \
  'BEGIN { printf "%-48s peak RSS growth %7.1f MB for %7.1f MB of %s   ratio %.2f   (goal <= %s)\n", n, r / 1e6, b / 1e6, w, r / b, g }'; }

rt_ours=$(median3 "$shell" roundtrip 1000)
rt_bare=$(median3 "$bare" "$dist" roundtrip 1000)
line "small command round trip" "$rt_ours" "$rt_bare" "us" "   (goal <= 1.20)"

# A 16 MiB answer, each transport the best of three runs of three tries; the bare program's best transport
# is the reference.
big_call=$(best3 "$shell" big 3 call)
big_script=$(best3 "$shell" big 3 script)
big_fetch=$(best3 "$shell" big 3 fetch)
bare_script=$(best3 "$bare" "$dist" big 3 script)
bare_call=$(best3 "$bare" "$dist" big 3 call)
bare_fetch=$(best3 "$bare" "$dist" big 3 fetch)
bare_best=$(least "$bare_script" "$bare_call" "$bare_fetch")
line "16 MiB answer, function call (default)" "$big_call" "$bare_best" "ms" "   (goal <= 1.20)"
line "16 MiB answer, evaluated script" "$big_script" "$bare_best" "ms"
line "16 MiB answer, fetched" "$big_fetch" "$bare_best" "ms"
printf '%-48s script %.1f ms, call %.1f ms, fetch %.1f ms\n' "bare 16 MiB answer transports" \
  "$bare_script" "$bare_call" "$bare_fetch"

# client_generate_image with ten 12.8 MiB data URLs: from the page's call to the command body holding its
# arguments, against the bare program delivering the same message text (its best way of two).
inv=$("$shell" invoke 2 2>/dev/null; "$shell" invoke 2 2>/dev/null)
inv_bare=$("$bare" "$dist" invoke 2 post 2>/dev/null; "$bare" "$dist" invoke 2 fetch 2>/dev/null)
line "10 x 12.8 MiB data URLs, call to command body" "$(echo "$inv" | large_ms)" "$(echo "$inv_bare" | large_ms)" \
  "ms" "   (goal <= 1.50)"
memory "10 x 12.8 MiB data URLs" "$(echo "$inv" | large_field rss)" "$(echo "$inv" | large_field message)" \
  "message" "3.00"

# A 100 MiB byte array sent as a JSON array of numbers, decoded into bytes by the array reader.
bytes=$("$shell" bytes 100 2>/dev/null)
bytes_bare=$("$bare" "$dist" bytes 100 post 2>/dev/null; "$bare" "$dist" bytes 100 fetch 2>/dev/null)
line "100 MiB byte array as numbers, call to bytes" "$(echo "$bytes" | large_ms)" "$(echo "$bytes_bare" | large_ms)" \
  "ms" "   (bare: delivery of the text)"
memory "100 MiB byte array as numbers" "$(echo "$bytes" | large_field rss)" \
  "$(echo "$bytes" | large_field message | awk '{ print $1 + 104857600 }')" "bytes + message" "2.00"

# One message of 200 MB (a single string argument, read as text).
msg=$("$shell" message 200 2>/dev/null)
msg_bare=$("$bare" "$dist" message 200 post 2>/dev/null; "$bare" "$dist" message 200 fetch 2>/dev/null)
line "200 MB message, call to command body" "$(echo "$msg" | large_ms)" "$(echo "$msg_bare" | large_ms)" "ms"
memory "200 MB message" "$(echo "$msg" | large_field rss)" "$(echo "$msg" | large_field message)" "message" "3.00"

st_ours=$(median3 "$shell" startup)
st_bare=$(median3 "$bare" "$dist" startup)
line "start to main page loaded" "$st_ours" "$st_bare" "ms"
