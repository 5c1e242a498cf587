#!/usr/bin/env bash
# The Windows figures: the DLL's echo round trip under Wine beside a plain
# Winsock ping-pong under Wine (bench/windows/wine_round_trip.cpp), and the
# messages per second the DLL sends from 1, 2, 4 and 8 game threads beside a
# plain Winsock writer of the same frames, one by one and eight to a send
# (bench/windows/wine_throughput.cpp); built with mingw-w64 in release mode in
# build/bench-windows. Each program runs five times (the throughput ones
# three), alternately; the median of each program's figures is compared.
# Both listen on 127.0.0.1:5516, so run it where nothing else holds that port
# (scripts/bench.sh runs it after the native benchmarks).
#   scripts/bench-windows.sh [round trips per run, default 5000]
# With OLV_PIRK_BENCH_QUICK=1 each program runs once and nothing is judged.
# Prints rows of the benchmark table, or nothing (and says why on
# standard error) when mingw-w64 or Wine is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

trips=${1:-5000}
runs=5
if [ "${OLV_PIRK_BENCH_QUICK:-0}" = 1 ]; then
  runs=1
fi
build=build/bench-windows

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "bench-windows: mingw-w64 or Wine is missing; no Windows figure" >&2
  exit 0
fi

cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DOLV_PIRK_WERROR=ON -DOLV_PIRK_BUILD_TESTS=OFF \
  -DOLV_PIRK_BUILD_TOOLS=OFF -DOLV_PIRK_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --parallel --target olv_pirk_wine_round_trip_dll olv_pirk_wine_round_trip_raw \
  olv_pirk_wine_throughput_dll olv_pirk_wine_throughput_raw >/dev/null

# One Wine server for every run, stopped when the script ends.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot </dev/null >/dev/null 2>&1 || true

median_of() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

dll=()
raw=()
for ((i = 0; i < runs; i++)); do
  for kind in raw dll; do
    line=$(wine "$build/bench/windows/olv_pirk_wine_round_trip_$kind.exe" "$trips" </dev/null)
    value=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' <<<"$line")
    echo "bench-windows: $kind run $((i + 1)): $line" >&2
    if [ "$kind" = dll ]; then dll+=("$value"); else raw+=("$value"); fi
  done
done

lib=$(printf '%s\n' "${dll[@]}" | median_of)
floor=$(printf '%s\n' "${raw[@]}" | median_of)
awk -v lib="$lib" -v floor="$floor" -v quick="${OLV_PIRK_BENCH_QUICK:-0}" 'BEGIN {
  ratio = lib / floor
  met = quick == 1 ? "(quick run)" : (ratio <= 1.10 ? "yes" : "NO")
  printf "| Windows: round trip through the DLL under Wine, median (vs plain Winsock under Wine) | %.1f us | %.1f us | %.2fx | <= 1.1x | %s |\n", lib, floor, ratio, met
}'

# Messages per second: every kind of run once per round, in turn.
messages=50000
throughput_runs=3
if [ "${OLV_PIRK_BENCH_QUICK:-0}" = 1 ]; then
  messages=2000
  throughput_runs=1
fi
declare -A rates
kinds=(dll:1 dll:2 dll:4 dll:8 raw:framed raw:gathered)
for ((i = 0; i < throughput_runs; i++)); do
  for kind in "${kinds[@]}"; do
    line=$(wine "$build/bench/windows/olv_pirk_wine_throughput_${kind%%:*}.exe" "${kind#*:}" "$messages" </dev/null)
    echo "bench-windows: $kind run $((i + 1)): $line" >&2
    rates[$kind]+="$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$line") "
  done
done
rate_of() { tr ' ' '\n' <<<"${rates[$1]}" | sed '/^$/d' | median_of; }
one=$(rate_of dll:1)
row() {  # label, library rate, floor rate, target ratio or empty
  awk -v label="$1" -v lib="$2" -v floor="$3" -v bound="$4" -v quick="${OLV_PIRK_BENCH_QUICK:-0}" 'BEGIN {
    ratio = lib / floor
    target = bound == "" ? "report" : sprintf(">= %.1fx", bound)
    met = quick == 1 ? "(quick run)" : (bound == "" ? "-" : (ratio >= bound ? "yes" : "NO"))
    printf "| %s | %.0f/s | %.0f/s | %.2fx | %s | %s |\n", label, lib, floor, ratio, target, met
  }'
}
row "Windows: messages from 1 thread through the DLL under Wine (vs raw framed writes under Wine)" \
  "$one" "$(rate_of raw:framed)" 0.8
for threads in 2 4 8; do
  row "Windows: messages from $threads threads together through the DLL under Wine (vs the DLL, 1 thread)" \
    "$(rate_of dll:$threads)" "$one" 1.0
done
row "Windows: messages from 8 threads through the DLL under Wine (vs raw gathered writes under Wine, 8 frames a call)" \
  "$(rate_of dll:8)" "$(rate_of raw:gathered)" ""
