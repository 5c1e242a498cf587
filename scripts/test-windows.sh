#!/usr/bin/env bash
# Cross-builds the Windows DLL and its tests with mingw-w64 from scratch, then
# runs them through ctest: the Windows programs under Wine (see
# tests/windows/wine-run.sh), the checks of the DLL's import and export tables
# on this machine.
# Usage: scripts/test-windows.sh [build folder, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
# Its tests use port 5516: run them where nothing else can meet them.
source scripts/netns.sh
olv_pirk_isolate "$0" "$@"

build=${1:-build/windows}
started=$(date +%s)

# The tools (host simulator, sample game) are built for Windows too, so their
# suites and the demo run under Wine beside the DLL's.
rm -rf "$build"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOLV_PIRK_WERROR=ON -DOLV_PIRK_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --parallel
built=$(date +%s)

# The prefix the toolchain file gives the build, created here once instead of
# by the first test. One Wine server serves the whole run instead of one per
# program; it and everything running in the prefix stop when the script ends,
# whatever the result.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
echo "test-windows: starting Wine in $WINEPREFIX"
# The first start may say it cannot open the 32-bit rundll32.exe; 64-bit
# programs do not need it.
wineboot </dev/null >/dev/null 2>&1
ready=$(date +%s)

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900
finished=$(date +%s)
echo "test-windows: passed (build $((built - started)) s, Wine start $((ready - built)) s, tests $((finished - ready)) s)"
