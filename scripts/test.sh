#!/usr/bin/env bash
# Builds libolv_pirk from scratch and runs every test: natively, under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, and
# as the Windows DLL under Wine; then the fuzzers and the benchmarks briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for variant in plain address thread; do
  bash scripts/test-native.sh "$variant"
done
bash scripts/test-windows.sh
bash scripts/fuzz.sh --ci
bash scripts/bench.sh --ci
echo "test: all suites passed"
