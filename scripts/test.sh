#!/usr/bin/env bash
# Builds libolv_pirk from scratch and runs every test: clang's check of the
# lock annotations first (a compile), then natively (with
# pirk-host's page in headless Chromium and the C# binding under Mono), under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, and
# as the Windows DLL under Wine, with the Windows SDK zip built and checked;
# then the fuzzers and the benchmarks briefly.
#
# The set-up (Debian packages, and whatever else scripts/setup.sh does for the
# test purpose) runs first, in the machine's network. The suites then run in
# a network namespace of their own with only a loopback where the machine
# allows it (see scripts/netns.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/netns.sh

if [ -z "${OLV_PIRK_NETNS:-}" ]; then
  bash scripts/setup.sh test
fi
olv_pirk_isolate "$0" "$@"
olv_pirk_show_network

started=$(date +%s)
times=()
run() {
  local begin=$(date +%s)
  "$@"
  times+=("$*: $(($(date +%s) - begin)) s")
}
run bash scripts/test-thread-safety.sh
for variant in plain address thread; do
  run bash scripts/test-native.sh "$variant"
  if [ "$variant" = plain ]; then
    # Both run on the plain build's library and tools: pirk-host's page in
    # a real browser, and the C# binding under Mono.
    run bash tests/browser/run.sh build/plain
    run bash bindings/csharp/test.sh build/plain
  fi
done
run bash scripts/test-windows.sh
run bash scripts/windows-sdk.sh --test
run bash scripts/fuzz.sh --ci
run bash scripts/bench.sh --ci
printf 'test: %s\n' "${times[@]}"
echo "test: all suites passed in $(($(date +%s) - started)) s"
