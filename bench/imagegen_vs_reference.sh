#!/bin/sh
# Image generation, one benchmark per process so that each peak RSS is its own.
# Usage: bench/imagegen_vs_reference.sh BUILD_FOLDER
# Prints: one generation with four 4K-sized PNGs (40 MiB of base64) split by stage, against curl -o of the
# same reply plus sha256sum of the four decoded images (ratio above 1: calvisk slower); and
# client_generate_image with ten 12.8 MiB references, handed over as the shell hands a page's call (the
# message text, the argument kept as its checked text), per route: peak RSS growth as a multiple of the
# argument, counted from before the argument text exists (so the one copy the shell holds is in it) and,
# apart, from after it exists (the client's own), and the time from the invocation to the post's first byte.
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_imagegen"
[ -x "$bench" ] || { echo "no $bench: build the bench_imagegen target first" >&2; exit 1; }

set -- $(bench_fields BM_GenerationFourPngs real_time model_response_ms response_receive_ms base64_decode_ms file_save_ms total_ms)
ours=$1
theirs=$(bench_fields BM_CurlSha256SameReply real_time)
printf 'generation of four 4K PNGs (40 MiB base64 reply): %.0f ms (model_response %.0f, response_receive %.0f, base64_decode %.0f, file_save %.0f, total stage %.0f); curl -o + sha256sum: %.0f ms; ratio %.2f (goal <= 1.2)\n' \
  "$ours" "$2" "$3" "$4" "$5" "$6" "$theirs" "$(python3 -c "print($ours / $theirs)")"

for route in 0 1; do
  [ "$route" = 0 ] && label="gpt-image multipart" || label="Google JSON"
  set -- $(bench_fields "BM_LargeReferences/$route" real_time argument_MiB peak_rss_growth_x_argument client_growth_x_argument)
  printf 'client_generate_image, ten 12.8 MiB references (%.0f MiB argument), %s: peak RSS growth %.2f x argument (goal <= 2; from after the argument text exists %.2f x), invoke to first byte %.0f ms\n' \
    "$2" "$label" "$3" "$4" "$1"
done
