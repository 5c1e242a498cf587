#!/usr/bin/env bash
# Builds the Windows SDK from scratch: the release DLL (optimised, stripped,
# its debug information beside it, with its version resource), both import
# libraries, pirk-host.exe and sample_game.exe, cross-built with mingw-w64,
# installed into one folder and packed as olv_pirk-<version>-windows-x64.zip.
# With --test it then checks the zip (tests/windows/sdk_zip_test.sh): unpacked
# into an empty folder, a game is built from its contents alone and played
# under Wine against its pirk-host.exe.
# Usage: scripts/windows-sdk.sh [--test] [build folder, default build/windows-sdk]
set -euo pipefail
cd "$(dirname "$0")/.."

run_test=false
if [ "${1:-}" = "--test" ]; then
  run_test=true
  shift
fi
build=${1:-build/windows-sdk}
started=$(date +%s)

for tool in zip llvm-dlltool; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-sdk: $tool is missing (Debian packages zip, llvm)" >&2
    exit 1
  fi
done

rm -rf "$build"
# RelWithDebInfo: optimised, and compiled with the debug information that
# goes into libolv_pirk.dll.debug. Source paths (in assertion messages and in
# the debug information) are given relative to the checkout, so that nothing
# shipped names this machine's folders.
prefix_map="-ffile-prefix-map=$PWD/="
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" \
  -DOLV_PIRK_WERROR=ON -DOLV_PIRK_BUILD_TESTS=OFF -DOLV_PIRK_BUILD_TOOLS=ON \
  -DOLV_PIRK_SPLIT_DEBUG_INFO=ON >/dev/null
cmake --build "$build" --parallel

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
name="olv_pirk-$version-windows-x64"
stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" >/dev/null
# The tools ship without their debug information (the DLL's is kept in its
# own file).
strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$build/CMakeCache.txt")
"$strip" --strip-all "$stage/$name/bin/pirk-host.exe" "$stage/$name/bin/sample_game.exe"
if [ ! -f "$stage/$name/lib/olv_pirk.lib" ]; then
  echo "windows-sdk: the build made no lib/olv_pirk.lib" >&2
  exit 1
fi

# One folder at the top, so that unpacking never spills into the current one;
# -X leaves out the owner and time extras of this machine.
zip_file="$PWD/$build/$name.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -r -X "$zip_file" "$name")
built=$(date +%s)
echo "windows-sdk: $build/$name.zip ($(stat -c %s "$zip_file") bytes, built in $((built - started)) s):"
unzip -l "$zip_file" | sed 's/^/  /'

if $run_test; then
  bash tests/windows/sdk_zip_test.sh "$zip_file" "$build/zip-test"
fi
