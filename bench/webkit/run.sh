#!/bin/sh
# Our shell against a bare WebKitGTK program, under Xvfb: bench/webkit/run.sh <build folder>
# One line per figure: ours, the reference, and ours / reference.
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
page=$here/dist/index.html
[ -x "$shell" ] && [ -x "$bare" ] || { echo "build webkit_shell_bench and webkit_bare_bench first" >&2; exit 1; }

# Median of three runs of a command that prints one number.
median3() {
  for _ in 1 2 3; do "$@" 2>/dev/null; done | sort -g | sed -n 2p
}
# The smaller of numbers.
least() { printf '%s\n' "$@" | sort -g | head -n 1; }
line() { awk -v n="$1" -v o="$2" -v r="$3" -v u="$4" \
  'BEGIN { printf "%-40s ours %10.1f %s   bare %10.1f %s   ratio %.2f\n", n, o, u, r, u, o / r }'; }

rt_ours=$(median3 "$shell" roundtrip 1000)
rt_bare=$(median3 "$bare" "$page" roundtrip 1000)
line "small command round trip" "$rt_ours" "$rt_bare" "us"

# Best of two deliveries each; the shell's default for large answers is the function call.
big_script=$("$shell" big 2 script 2>/dev/null)
big_call=$("$shell" big 2 call 2>/dev/null)
big_fetch=$("$shell" big 2 fetch 2>/dev/null)
bare_script=$("$bare" "$page" big 2 script 2>/dev/null)
bare_call=$("$bare" "$page" big 2 call 2>/dev/null)
bare_best=$(least "$bare_script" "$bare_call")
line "16 MiB answer, evaluated script" "$big_script" "$bare_best" "ms"
line "16 MiB answer, function call (default)" "$big_call" "$bare_best" "ms"
line "16 MiB answer, fetched" "$big_fetch" "$bare_best" "ms"
printf '%-40s script %.1f ms, call %.1f ms\n' "bare 16 MiB answer transports" "$bare_script" "$bare_call"

st_ours=$(median3 "$shell" startup)
st_bare=$(median3 "$bare" "$page" startup)
line "start to main page loaded" "$st_ours" "$st_bare" "ms"
