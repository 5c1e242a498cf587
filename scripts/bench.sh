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
# Then the read path's rows again, at five placements of the threads' stacks.
# After that, each optimisation that the build can leave out (the
# switches below) is measured off beside on: the figures it can move, in
# builds of their own, with the default build run again before and after
# them, so that the spread between two runs of the same build shows beside
# each change. Set OLV_PIRK_BENCH_SWITCHES=0 to skip that part.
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
  --benchmark_display_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_out="$build/results.json" --benchmark_out_format=json "$@"
bash scripts/bench-windows.sh

# The read path's rows depend on where the reading thread's stack lands in
# its page: at one placement in 4 KiB (16 bytes wide) the JSON parser runs
# about 1.5 times as slowly, whatever reads. Threads' stacks sit below their
# static TLS, whose reserve glibc's tunable sets, so these runs move every
# thread's stack, the library's reader and the plain reader alike, by steps
# of 832 bytes and report each placement's ratios and their median.
echo "bench: read from the socket at five placements of the threads' stacks (3 repetitions each, medians)"
placements=(512 1344 2176 3008 3840)
for reserve in "${placements[@]}"; do
  GLIBC_TUNABLES=glibc.rtld.optional_static_tls=$reserve "$program" --benchmark_filter='^inbound_read/' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/placement-$reserve.json" --benchmark_out_format=json >/dev/null
done
printf '\n| Read from the socket (vs plain reader + parse) |'
for reserve in "${placements[@]}"; do printf ' TLS reserve %s |' "$reserve"; done
printf ' median |\n|---|'
for reserve in "${placements[@]}"; do printf -- '---|'; done
printf -- '---|\n'
awk -v count="${#placements[@]}" '
  FNR == 1 { file++ }
  /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/".*/, "", name) }
  /"real_time":/ && name ~ /_median$/ {
    value = $0; sub(/.*"real_time": /, "", value); sub(/,.*/, "", value)
    split(name, part, "/")
    time[file, part[2], part[3]] = value + 0; cases[part[2]] = 1
  }
  END {
    for (c in cases) {
      line = "| " c " |"
      n = 0
      for (i = 1; i <= count; i++) {
        lib = time[i, c, "lib"]; floor = time[i, c, "floor"]
        if (lib == "" || floor == "" || floor == 0) { line = line " |"; continue }
        r = lib / floor; ratio[++n] = r
        line = line sprintf(" %.2fx |", r)
      }
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && ratio[j - 1] > ratio[j]; j--) { t = ratio[j]; ratio[j] = ratio[j - 1]; ratio[j - 1] = t }
      median = n == 0 ? "" : sprintf("%.2fx", n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2)
      print line " " median " |"
    }
  }' $(for reserve in "${placements[@]}"; do echo "$build/placement-$reserve.json"; done) | sort

# The two-thread rows move with where the two sending threads land: the
# one-way handoff between them (measured before each repetition) is about
# 20 ns on virtual processors that share a core of the host and about 200
# ns on others. Each repetition of the main run, the library's and the raw
# combiner's, with its handoff and its rate beside the median of one thread.
echo
echo "| Two threads, each repetition | one-way handoff | messages/s | vs 1 thread (median) |"
echo "|---|---|---|---|"
awk '
  /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/".*/, "", name) }
  /"run_type":/ { type = $0; sub(/.*"run_type": "/, "", type); sub(/".*/, "", type) }
  /"handoff_ns":/ { handoff = $0; sub(/.*: /, "", handoff); sub(/,.*/, "", handoff) }
  /"items_per_second":/ {
    rate = $0; sub(/.*: /, "", rate); sub(/,.*/, "", rate)
    row = name; sub(/\/real_time/, "", row)
    if (type == "aggregate" && row ~ /threads:1_median$/) { sub(/_median$/, "", row); one[row] = rate + 0 }
    if (type == "iteration" && row ~ /threads:2$/) { count++; rows[count] = row; rates[count] = rate + 0; handoffs[count] = handoff + 0 }
    handoff = ""
  }
  END {
    for (i = 1; i <= count; i++) {
      base = rows[i]; sub(/threads:2$/, "threads:1", base)
      printf "%s|%.0f|| %s | %.0f ns | %.0f/s | %s |\n", rows[i], handoffs[i], rows[i], handoffs[i], rates[i],
        one[base] ? sprintf("%.2fx", rates[i] / one[base]) : ""
    }
  }' "$build/results.json" | sort -t'|' -k1,1 -k2,2n | sed 's/^[^|]*|[^|]*||/|/'

[ "${OLV_PIRK_BENCH_SWITCHES:-1}" = 1 ] || exit 0
switches=(OLV_PIRK_SSE2 OLV_PIRK_WRITE_SPIN OLV_PIRK_WRITE_FAST_PATH)
filter='^(outbound/[a-z_]*/(socket|nosyscall)/lib|throughput/message/lib|link/send/lib)'
run_filtered() {
  OLV_PIRK_BENCH_HANDOFF=0 "$1" --benchmark_filter="$filter" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_out="$2" --benchmark_out_format=csv >/dev/null
}
for switch in "${switches[@]}"; do
  cmake -S . -B "build/bench-off-$switch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLV_PIRK_WERROR=ON \
    -DOLV_PIRK_BUILD_BENCHMARKS=ON -DOLV_PIRK_BUILD_TESTS=OFF -DOLV_PIRK_BUILD_TOOLS=OFF \
    -D"$switch"=OFF >/dev/null
  cmake --build "build/bench-off-$switch" --parallel >/dev/null
done
echo "bench: switches, each off beside on (5 repetitions each, medians)"
run_filtered "$program" "$build/switch-on-1.csv"
for switch in "${switches[@]}"; do
  run_filtered "build/bench-off-$switch/bench/olv_pirk_bench" "$build/switch-off-$switch.csv"
done
run_filtered "$program" "$build/switch-on-2.csv"
header="| Figure | on | on again | spread |"
rule="|---|---|---|---|"
for switch in "${switches[@]}"; do header+=" $switch off | change |"; rule+="---|---|"; done
printf '\n%s\n%s\n' "$header" "$rule"
# A figure is a median's real time (ns), or its items per second for the
# throughput rows; "change" is off against the mean of the two runs on, in
# the direction that is worse when positive.
awk -F, -v switches="${switches[*]}" '
  function figure(file, line,   f, name, value) {
    split(line, f, ",")
    name = f[1]; gsub(/"/, "", name)
    if (name !~ /_median$/) return
    sub(/_median$/, "", name); sub(/\/real_time/, "", name)
    value = name ~ /^throughput/ ? f[7] : f[3]
    data[file, name] = value; names[name] = 1
  }
  FNR == 1 { file = FILENAME; sub(/.*switch-/, "", file); sub(/\.csv$/, "", file); next }
  { figure(file, $0) }
  END {
    n = split(switches, list, " ")
    for (name in names) {
      a = data["on-1", name]; b = data["on-2", name]
      if (a == "" || b == "") continue
      rate = name ~ /^throughput/
      mean = (a + b) / 2
      printf "| %s | %.0f%s | %.0f%s | %.0f %% |", name, a, rate ? "/s" : " ns", b, rate ? "/s" : " ns", 100 * (a > b ? a - b : b - a) / mean
      for (i = 1; i <= n; i++) {
        v = data["off-" list[i], name]
        if (v == "") { printf " | |"; continue }
        change = rate ? (mean - v) / mean : (v - mean) / mean
        printf " %.0f%s | %+.0f %% |", v, rate ? "/s" : " ns", 100 * change
      }
      printf "\n"
    }
  }' "$build/switch-on-1.csv" "$build/switch-on-2.csv" "$build"/switch-off-*.csv | sort
