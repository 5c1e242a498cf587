#!/usr/bin/env bash
# Builds the benchmarks in release mode in build/bench, runs them and prints
# a table: each figure beside its floor, the ratio, and whether it meets its
# target.
#   scripts/bench.sh          the full run (a few minutes)
#   scripts/bench.sh --ci     every benchmark once, briefly, so that they keep
#                             working; no figure is judged
# The last row, the round trip of the Windows DLL under Wine, comes from
# scripts/bench-windows.sh (skipped when mingw-w64 or Wine is missing); it
# needs port 5516 like the round trip through the C interface.
# Any other argument goes to the benchmark program (for example
# --benchmark_filter=inbound). The round trip through the C interface needs
# the host service's port 5516 and is skipped while something holds it.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--ci" ]; then
  quick=1
  shift
fi

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLV_PIRK_WERROR=ON \
  -DOLV_PIRK_BUILD_BENCHMARKS=ON -DOLV_PIRK_BUILD_TESTS=OFF -DOLV_PIRK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --parallel

program="$build/bench/olv_pirk_bench"
if [ "$quick" = 1 ]; then
  "$program" --quick --benchmark_min_time=0.001 "$@"
  OLV_PIRK_BENCH_QUICK=1 bash scripts/bench-windows.sh 20
  echo "bench: every benchmark ran"
  exit 0
fi

# Nine repetitions in random order, reported by their median: a pair's two
# halves then see the same state of a noisy machine.
echo "bench: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
"$program" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_out="$build/results.json" --benchmark_out_format=json "$@"
bash scripts/bench-windows.sh
