#!/usr/bin/env bash
# The websocket nymea client's own cost per Integrations.GetStateValues call
# against the bare Beast round trip (bench/nymea_client.cpp), measured two
# ways:
#
#   instructions  callgrind's count of the calling thread's instructions per
#                 call, over a fixed number of calls (COUNTED_CALLS). The same
#                 from run to run whatever else the machine does; user space
#                 only, so the system calls (most of the bare round trip's
#                 CPU) count as the few instructions that enter them.
#   CPU           the calling thread's CPU time per call (user and system),
#                 the median of REPS runs of each, the two interleaved at
#                 random so that a busy moment of the machine hits both alike.
#
# The fake server runs on a thread of its own and is counted in neither.
# Usage: bench/nymea_client_cost.sh [build directory] (default: build).
# Needs valgrind for the instruction counts (skipped without it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/bench_nymea_client
reps=${REPS:-15}
[[ -x $bench ]] || { echo "no $bench: build the target bench_nymea_client first" >&2; exit 1; }

declare -A ir
if command -v valgrind > /dev/null; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  for case in Loopback BareBeast; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*counted_call*' \
      --callgrind-out-file="$out/$case.cg" "$bench" \
      --benchmark_filter="^BM_GetStateVals_${case}/iterations:" \
      --benchmark_color=false > "$out/$case.txt" 2> "$out/$case.log"
    total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/$case.log")
    calls=$(awk '$1 ~ /iterations:/ {print $6}' "$out/$case.txt")
    ir[$case]=$((total / calls))
    printf 'instructions per call  %-9s %8d  (%d calls)\n' "$case" "${ir[$case]}" "$calls"
  done
  awk -v c="${ir[Loopback]}" -v b="${ir[BareBeast]}" \
    'BEGIN {printf "instructions           client/bare %.2f, client beyond bare %d\n", c / b, c - b}'
else
  echo "valgrind not found: no instruction counts"
fi

"$bench" --benchmark_filter='^BM_GetStateVals_(Loopback|BareBeast)$' \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_color=false 2> /dev/null |
  awk '
    # BM_GetStateVals_<case>_median  <wall> us  <cpu> us  ...
    $1 ~ /_median$/ && $3 == "us" && $5 == "us" {
      name = $1; sub(/^BM_GetStateVals_/, "", name); sub(/_median$/, "", name)
      cpu[name] = $4
      printf "CPU per call (median)  %-9s %8.1f us   wall %6.1f us\n", name, $4, $2
    }
    END { printf "CPU                    client/bare %.2f (at most 1.5 wanted)\n", cpu["Loopback"] / cpu["BareBeast"] }'
