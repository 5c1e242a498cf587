#!/usr/bin/env bash
# Builds one native variant from scratch and runs its whole suite through ctest.
# Usage: scripts/test-native.sh plain|address|thread
set -euo pipefail
cd "$(dirname "$0")/.."
# Its tests use port 5516: run them where nothing else can meet them.
source scripts/netns.sh
olv_pirk_isolate "$0" "$@"

variant=${1:?usage: test-native.sh plain|address|thread}
case "$variant" in
  plain) sanitizer="" ;;
  address) sanitizer="address" ;;
  thread) sanitizer="thread" ;;
  *) echo "test-native: unknown variant '$variant'" >&2; exit 2 ;;
esac

build="build/$variant"
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOLV_PIRK_WERROR=ON -DOLV_PIRK_SANITIZER="$sanitizer" >/dev/null
cmake --build "$build" --parallel

# Any sanitizer report fails the run: the sanitizers exit non-zero on their
# first report, and leaks are checked at exit.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_ctest() { ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900; }
if [ "$variant" = thread ]; then
  # ThreadSanitizer's runtime cannot map its shadow memory under the high
  # address-space randomisation of recent kernels; run it with randomisation off.
  setarch "$(uname -m)" -R bash -c "$(declare -f run_ctest); build='$build'; run_ctest"
else
  run_ctest
fi
echo "test-native: $variant passed"
