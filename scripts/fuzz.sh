#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and UBSan, with
# coverage reaching into the library) and runs each one for a given time.
# Any crash, sanitizer report, leak or timeout fails the run.
#
# Usage: scripts/fuzz.sh [--ci] [seconds]
#   --ci      about a minute per harness (the default time is 300 seconds)
#   seconds   time per harness, overriding either default
#
# Seeds come from fuzz/corpus/<harness>/ and stay untouched; the growing
# corpus and any crash inputs are kept in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=60 ;;
    ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [--ci] [seconds]" >&2; exit 2 ;;
    *) seconds=$1 ;;
  esac
  shift
done

build=build/fuzz
harnesses=(fuzz_dispatch fuzz_frame_reader fuzz_envelope)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DOLV_PIRK_SANITIZER=address -DOLV_PIRK_WERROR=ON \
  -DOLV_PIRK_BUILD_FUZZERS=ON -DOLV_PIRK_BUILD_TESTS=OFF \
  -DOLV_PIRK_BUILD_TOOLS=OFF -DOLV_PIRK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel --target "${harnesses[@]}"

# A small quarantine keeps the resident size of long runs bounded.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:quarantine_size_mb=64"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
summary=()
for harness in "${harnesses[@]}"; do
  corpus="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness/"
  log="$build/$harness.log"
  # Crash inputs of an earlier run would count against this one.
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $harness for ${seconds}s"
  status=0
  "$build/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -max_len=20000 \
    -dict=fuzz/pirk.dict -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$corpus" "fuzz/corpus/$harness" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=$(find "$artifacts" -type f | wc -l)
  line="$harness: ${runs:-?} executions in ${seconds}s, coverage ${cov:-?} edges / ${ft:-?} features, corpus ${corp:-?}, crashes $crashes"
  summary+=("$line")
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz: $harness FAILED (exit $status); last lines of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done

printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: failed" >&2
  exit 1
fi
echo "fuzz: all harnesses passed"
