#!/usr/bin/env bash
# Builds the Windows SDK from scratch: the release DLL (optimised, stripped,
# its debug information beside it, with its version resource), both import
# libraries, pirk-host.exe and sample_game.exe, cross-built with mingw-w64,
# installed into one folder with the Unity package (the C# binding, the DLL
# and the Linux library built natively from the same checkout) and packed as
# olv_pirk-<version>-windows-x64.zip, whose SHA-256 goes beside it in
# <zip>.sha256.
#
# The zip is the same byte for byte whenever the same commit is built with
# the same toolchain, whatever the build folder, the time zone, the umask or
# the time of day:
# - every time stamp (the PE headers' through SOURCE_DATE_EPOCH, which GNU ld
#   honours, and the zip's entries) is the commit's time, or the fixed
#   2026-01-01 00:00:00 UTC outside a git checkout;
# - source paths in the debug information and in assertion messages are
#   given relative to the checkout (src/pirk_session.cpp), and no build
#   folder is named;
# - the zip lists its entries in byte order of their names, with fixed
#   permissions and no extra fields, and is written in UTC.
#
# With --test it builds the SDK a second time from a copy of the checkout in
# another folder, into another build folder, with another time zone and
# umask, and checks that the zips are identical; then it checks
# the zip (tests/windows/sdk_zip_test.sh): unpacked into an empty folder, a
# game is built from its contents alone and played under Wine against its
# pirk-host.exe, an address of the shipped DLL is symbolised from its debug
# file, and the Unity package's runtime compiles.
# Usage: scripts/windows-sdk.sh [--test] [build folder, default build/windows-sdk]
set -euo pipefail
cd "$(dirname "$0")/.."

run_test=false
if [ "${1:-}" = "--test" ]; then
  run_test=true
  shift
fi
if $run_test; then
  # The zip test uses port 5516: run it where nothing else can meet it.
  source scripts/netns.sh
  olv_pirk_isolate "$0" --test "$@"
fi
build=${1:-build/windows-sdk}
started=$(date +%s)

for tool in zip unzip llvm-dlltool sha256sum md5sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-sdk: $tool is missing (Debian packages zip, unzip, llvm, coreutils)" >&2
    exit 1
  fi
done

# 2026-01-01 00:00:00 UTC, for a tree that is not a git checkout.
fallback_epoch=1767225600
if epoch=$(git log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
  :
else
  epoch=$fallback_epoch
fi

# prefix_maps <build tree>: the compiler's options that take this machine's
# folders out of what it writes. Ninja compiles in the tree's top folder,
# the debug information's compilation folder, which becomes empty: the
# sources, given by absolute paths, then read as relative to the checkout
# (src/pirk_session.cpp), and debuggers and symbolizers show them so. Files
# inside the tree, if any, become build/<path>. GCC tries the last map first.
# DWARF 4: a DWARF 5 line table names the compilation folder again, and GCC
# writes the real one there when the mapped one is empty.
prefix_maps() {
  printf '%s' "-gdwarf-4 -ffile-prefix-map=$PWD/= -ffile-prefix-map=$1= -ffile-prefix-map=$1/=build/"
}

# build_sdk <build folder>: builds the SDK there and prints the zip's path.
build_sdk() {
  local build=$1 build_abs prefix_map version name stage zip_file strip native
  rm -rf "$build"
  mkdir -p "$build"
  build_abs=$(cd "$build" && pwd)
  export SOURCE_DATE_EPOCH=$epoch

  # RelWithDebInfo: optimised, and compiled with the debug information that
  # goes into libolv_pirk.dll.debug.
  prefix_map=$(prefix_maps "$build_abs/windows")
  cmake -S . -B "$build/windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" \
    -DOLV_PIRK_WERROR=ON -DOLV_PIRK_BUILD_TESTS=OFF -DOLV_PIRK_BUILD_TOOLS=ON \
    -DOLV_PIRK_SPLIT_DEBUG_INFO=ON >/dev/null
  cmake --build "$build/windows" --parallel >&2

  # The Linux library for the Unity editor on Linux: the library alone.
  native="$build/linux"
  prefix_map=$(prefix_maps "$build_abs/linux")
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" \
    -DOLV_PIRK_WERROR=ON -DOLV_PIRK_BUILD_TESTS=OFF -DOLV_PIRK_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$native" --parallel --target olv_pirk >&2

  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/windows/CMakeCache.txt")
  name="olv_pirk-$version-windows-x64"
  stage="$build/stage"
  rm -rf "$stage"
  cmake --install "$build/windows" --prefix "$stage/$name" >/dev/null
  # The tools ship without their debug information (the DLL's is kept in
  # its own file).
  strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$build/windows/CMakeCache.txt")
  "$strip" --strip-all "$stage/$name/bin/pirk-host.exe" "$stage/$name/bin/sample_game.exe"
  if [ ! -f "$stage/$name/lib/olv_pirk.lib" ]; then
    echo "windows-sdk: the build made no lib/olv_pirk.lib" >&2
    exit 1
  fi
  cp "$(realpath "$native/src/libolv_pirk.so")" "$build/libolv_pirk.so"
  strip --strip-unneeded "$build/libolv_pirk.so"
  bash cmake/windows_sdk/unity_package.sh "$stage/$name/unity/com.olvpirk.sdk" "$version" \
    "$stage/$name/bin/libolv_pirk.dll" "$build/libolv_pirk.so" "$PWD"

  # One folder at the top, so that unpacking never spills into the current
  # one. -X leaves out the owner and time extras of this machine, -D the
  # entries of folders (unzip makes them for the files).
  zip_file="$build_abs/$name.zip"
  rm -f "$zip_file"
  (
    cd "$stage"
    find "$name" -type d -exec chmod 0755 {} +
    find "$name" -type f -exec chmod 0644 {} +
    find "$name" -type f \( -name '*.exe' -o -name '*.dll' -o -name '*.so' -o -name '*.sh' \) -exec chmod 0755 {} +
    find "$name" -exec touch -h -d "@$epoch" {} +
    find "$name" -type f -print | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$zip_file"
  )
  (cd "$build_abs" && sha256sum "$name.zip" >"$name.zip.sha256")
  echo "$zip_file"
}

zip_file=$(build_sdk "$build")
built=$(date +%s)
echo "windows-sdk: $zip_file ($(stat -c %s "$zip_file") bytes, built in $((built - started)) s)"
echo "windows-sdk: SHA-256 $(cut -d' ' -f1 "$zip_file.sha256") (in $(basename "$zip_file").sha256)"
unzip -l "$zip_file" | sed 's/^/  /'

if $run_test; then
  # Built again from a copy of the checkout in another folder, into another
  # build folder, in another time zone and with another umask, the zip must
  # not change by one byte. The copy holds the files git knows or would add
  # (no build folders); it is no git checkout, so it gets the epoch of this
  # one. Outside a git checkout only the build folder moves.
  again="$build-again"
  rm -rf "$again"
  mkdir -p "$again/checkout"
  again=$(cd "$again" && pwd)
  source_copy=$PWD
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
      [ -e "$file" ] && cp --parents -P "$file" "$again/checkout/"
    done
    source_copy="$again/checkout"
  fi
  again_zip=$(cd "$source_copy" && umask 077 && TZ=Pacific/Kiritimati build_sdk "$again/sdk")
  if ! cmp -s "$zip_file" "$again_zip"; then
    echo "windows-sdk: two builds of the same checkout differ: $zip_file and $again_zip" >&2
    rm -rf "$build/differ" && mkdir -p "$build/differ/one" "$build/differ/two"
    (cd "$build/differ/one" && unzip -q "$zip_file") && (cd "$build/differ/two" && unzip -q "$again_zip")
    diff -rq "$build/differ/one" "$build/differ/two" >&2 || true
    unzip -Z -l "$zip_file" | sed 's/^/  one: /' >&2
    unzip -Z -l "$again_zip" | sed 's/^/  two: /' >&2
    exit 1
  fi
  echo "windows-sdk: a second build from $source_copy into $again/sdk (another time zone and umask) gives the same zip byte for byte"
  bash tests/windows/sdk_zip_test.sh "$zip_file" "$build/zip-test"
fi
