#!/bin/sh
# Compares calvisk's SHA-256 with sha256sum and its base64 decoder with OpenSSL's EVP_DecodeBlock.
# Usage: bench/core_vs_reference.sh BUILD_FOLDER
# Each figure is the best of three runs; ratio = calvisk time / reference time (below 1: calvisk faster).
set -eu
. "$(dirname "$0")/lib/common.sh"

build=${1:?usage: $0 BUILD_FOLDER}
bench="$build/bench/bench_core"
[ -x "$bench" ] || { echo "no $bench: build the bench_core target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/calvisk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
best_out=$work/out  # the digests are read back from it

file="$work/data"
head -c 268435456 /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache, so both tools read from memory

ref=$(best_of_three sha256sum "$file")
ref_digest=$(cut -d' ' -f1 "$work/out")
ours=$(best_of_three "$bench" sha256-file "$file")
our_digest=$(cat "$work/out")
if [ "$ref_digest" != "$our_digest" ]; then
  echo "sha256 digests differ: $our_digest vs $ref_digest" >&2
  exit 1
fi
awk -v c="$ours" -v r="$ref" 'BEGIN { printf "sha256 256 MiB: calvisk %.3f s, sha256sum %.3f s, ratio %.2f\n", c, r, c / r }'
rm -f "$file"

set -- $("$bench" base64-compare 64)
awk -v c="$1" -v r="$2" \
  'BEGIN { printf "base64 decode 64 MiB: calvisk %.3f s, openssl %.3f s, ratio %.2f\n", c, r, c / r }'
