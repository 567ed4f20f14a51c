# Helpers shared by the benchmark scripts; sourced, never run on its own.

now() { date +%s.%N; }

# Best wall time of three runs of a command, in seconds. Its output goes to $best_out (default /dev/null).
best_of_three() {
  best=
  for _ in 1 2 3; do
    start=$(now)
    "$@" > "${best_out:-/dev/null}"
    end=$(now)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; print b }')
  done
  echo "$best"
}

# Fields of one Google Benchmark row of $bench, run in a process of its own so that its peak RSS is its
# own: bench_fields NAME FIELD...
bench_fields() {
  name=$1
  shift
  "$bench" --benchmark_filter="^$name(/|\$)" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
row = json.load(sys.stdin)["benchmarks"][0]
if row.get("error_occurred"):
    sys.exit("'"$name"': " + row.get("error_message", "failed"))
print(" ".join(str(row.get(field, "")) for field in sys.argv[1:]))
' "$@"
}
