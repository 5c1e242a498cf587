#!/usr/bin/env bash
# Checks the Windows SDK zip as a Windows developer meets it. Its SHA-256 must
# match the .sha256 file beside it. It is unpacked into an empty folder, and
# from its contents alone:
# - the licence, the third-party notices and a changelog whose first entry is
#   this version are there;
# - the DLL imports only Windows' own DLLs, exports exactly the interface, is
#   stripped with its debug file beside it; it and both programs carry the
#   version and the licence in their version resource, and a build id in a
#   CodeView record, which the debug file repeats;
# - an address inside PirkSession::send_message, taken from the debug file's
#   symbol table, symbolises from the shipped files to that function in
#   src/pirk_session.cpp;
# - the Unity package is laid out as Unity reads it, its runtime compiles
#   with nothing but the zip and, on Linux, loads its own libolv_pirk.so;
# - olv_pirk.lib imports exactly the interface from libolv_pirk.dll;
# - the sample game's CMake project in the zip builds a Windows game with
#   mingw-w64 through the zip's CMake package, and that game, under Wine,
#   plays the zip's demo scenario against the zip's pirk-host.exe and passes
#   the sample game's own test scenario (exit 0), as the zip's README says;
# - the zip's own sample_game.exe connects to its pirk-host.exe, and a second
#   pirk-host.exe refuses the port the first one holds.
# Usage: sdk_zip_test.sh <olv_pirk-<version>-windows-x64.zip> <work folder>
set -euo pipefail

zip=$(realpath "${1:?usage: sdk_zip_test.sh <zip> <work folder>}")
work=${2:?usage: sdk_zip_test.sh <zip> <work folder>}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
started=$(date +%s)

fail() {
  echo "sdk_zip_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/unpacked"
work=$(cd "$work" && pwd)

name=$(basename "$zip" .zip)
version=${name#olv_pirk-}
version=${version%-windows-x64}
[ -f "$zip.sha256" ] || fail "no $(basename "$zip").sha256 beside the zip"
(cd "$(dirname "$zip")" && sha256sum --quiet -c "$(basename "$zip").sha256") ||
  fail "the zip's SHA-256 is not the one in $(basename "$zip").sha256"
(cd "$work/unpacked" && unzip -q "$zip")
[ "$(ls -A "$work/unpacked")" = "$name" ] || fail "the zip must hold the one folder $name, not: $(ls -A "$work/unpacked")"
sdk="$work/unpacked/$name"

for file in README.txt LICENSE THIRD_PARTY_NOTICES CHANGELOG.md \
    share/doc/olv_pirk/LICENSE share/doc/olv_pirk/THIRD_PARTY_NOTICES share/doc/olv_pirk/CHANGELOG.md \
    include/olv_pirk.h \
    bin/libolv_pirk.dll bin/libolv_pirk.dll.debug bin/pirk-host.exe bin/sample_game.exe \
    lib/olv_pirk.lib lib/libolv_pirk.dll.a lib/olv_pirk.def \
    lib/cmake/olv_pirk/olv_pirkConfig.cmake lib/cmake/olv_pirk/olv_pirkConfigVersion.cmake \
    lib/cmake/olv_pirk/olv_pirkTargets.cmake \
    share/olv_pirk/scenarios/demo.pirk \
    examples/sample_game/sample_game.c examples/sample_game/CMakeLists.txt \
    examples/sample_game/sample_game.pirk; do
  [ -f "$sdk/$file" ] || fail "the zip lacks $file"
done
# Nothing of the build machine goes into what a developer reads, builds or
# ships: no file, the DLL's assertion messages and debug file included,
# names the folders of the checkout it was built in.
# The checkout's own files are named, not its folder alone: a short checkout
# path such as /src also occurs in the toolchain's own strings.
# Nor the folder it was built in (the zip's own).
if grep -rlaF -e "$root/src/" -e "$root/tools/" -e "$root/examples/" \
    -e "$root/include/" -e "$root/cmake/" -e "$(dirname "$zip")/" "$sdk"; then
  fail "files of the zip name the build machine's folders"
fi

# --- Licence and changes ----------------------------------------------------
grep -q "^MIT License" "$sdk/LICENSE" && grep -q "The libolv_pirk developers" "$sdk/LICENSE" ||
  fail "LICENSE is not the MIT licence of the libolv_pirk developers"
for notice in "JSON for Modern C++" "mingw-w64" "winpthreads" "GCC RUNTIME LIBRARY EXCEPTION" \
    "GNU GENERAL PUBLIC LICENSE" "cpp-httplib"; do
  grep -qF "$notice" "$sdk/THIRD_PARTY_NOTICES" || fail "THIRD_PARTY_NOTICES lacks $notice"
done
first_entry=$(sed -n 's/^## \([0-9][^ ]*\).*/\1/p' "$sdk/CHANGELOG.md" | head -n 1)
[ "$first_entry" = "$version" ] || fail "the changelog's first entry is '$first_entry', not $version"

# --- The DLL and the import libraries ---------------------------------------
objdump=x86_64-w64-mingw32-objdump
dll="$sdk/bin/libolv_pirk.dll"
for table in imports exports; do
  cmake -DOBJDUMP="$objdump" -DDLL="$dll" -DHEADER="$sdk/include/olv_pirk.h" -DTABLE="$table" \
    -P "$here/check_dll_tables.cmake"
done
cmake -DOBJDUMP="$objdump" -DDLL="$dll" -P "$here/check_debug_file.cmake"
cmake -DNM="$(command -v llvm-nm)" -DLIB="$sdk/lib/olv_pirk.lib" -DHEADER="$sdk/include/olv_pirk.h" \
  -P "$here/check_import_library.cmake"
# The version resource as a resource tool reads it back, and the build id
# of the CodeView record as a debugger reads it.
IFS=. read -r major minor patch <<<"$version"
codeview() {
  llvm-readobj --coff-debug-directory "$1" | sed -n 's/^ *PDBGUID: *//p'
}
for binary in libolv_pirk.dll pirk-host.exe sample_game.exe; do
  resource=$(x86_64-w64-mingw32-windres -i "$sdk/bin/$binary" -O rc)
  for wanted in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
      "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" \
      "\"ProductName\", \"libolv_pirk\"" "\"OriginalFilename\", \"$binary\"" \
      "\"LegalCopyright\", \"Copyright (C) 2026-2027 The libolv_pirk developers\"" \
      "\"Comments\", \"MIT licence (LICENSE)"; do
    grep -qF "$wanted" <<<"$resource" || fail "the version resource of $binary lacks $wanted:
$resource"
  done
  build_id=$(codeview "$sdk/bin/$binary")
  [ -n "$build_id" ] && [ "$build_id" != "(00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00)" ] ||
    fail "$binary has no CodeView record with a build id"
done
[ "$(codeview "$dll")" = "$(codeview "$dll.debug")" ] ||
  fail "the debug file's build id $(codeview "$dll.debug") is not the DLL's $(codeview "$dll")"
echo "sdk_zip_test: the DLL and both programs carry version $version, the licence and a build id ($(codeview "$dll") for the DLL and its debug file)"

# A crash report's address inside the library, symbolised from the shipped
# files: the function and the source file relative to the checkout.
symbol=_ZN4pirk11PirkSession12send_messageENS_10PirkClient11MessageTypeEPKcNS_9AddresseeE
start=$(llvm-nm "$dll.debug" | awk -v s="$symbol" '$3 == s { print $1 }')
[ -n "$start" ] || fail "the debug file's symbol table has no PirkSession::send_message"
address=$(printf '0x%x' $((0x$start + 16)))
symbolised=$(llvm-symbolizer --obj="$dll.debug" "$address")
function_name=$(sed -n 1p <<<"$symbolised")
location=$(sed -n 2p <<<"$symbolised")
[ "$function_name" = "pirk::PirkSession::send_message(pirk::PirkClient::MessageType, char const*, pirk::Addressee)" ] ||
  fail "$address symbolised to the function '$function_name', not PirkSession::send_message:
$symbolised"
[[ "$location" == src/pirk_session.cpp:[0-9]*:[0-9]* ]] ||
  fail "$address symbolised to the place '$location', not one in src/pirk_session.cpp"
echo "sdk_zip_test: $address in the DLL is $function_name at $location"

# --- The Unity package --------------------------------------------------------
unity="$sdk/unity/com.olvpirk.sdk"
for file in package.json Runtime/OlvPirk.asmdef Runtime/Plugins/x86_64/libolv_pirk.dll \
    Runtime/Plugins/x86_64/libolv_pirk.so Samples~/PirkSessionBehaviour/PirkSessionBehaviour.cs \
    LICENSE.md THIRD_PARTY_NOTICES.md CHANGELOG.md; do
  [ -f "$unity/$file" ] || fail "the Unity package lacks $file"
done
node -e '
  const [file, version] = process.argv.slice(1);
  const p = JSON.parse(require("fs").readFileSync(file, "utf8"));
  const fail = m => { console.error("sdk_zip_test: package.json: " + m); process.exit(1); };
  if (!/^[a-z0-9-]+(\.[a-z0-9-]+){2,}$/.test(p.name)) fail("name " + p.name + " is not a reverse-domain name");
  if (p.version !== version) fail("version " + p.version + ", not " + version);
  if (!p.displayName) fail("no displayName");
  if (!/^20[0-9]{2}\.[1-4]$/.test(p.unity)) fail("unity " + p.unity + " is not a Unity version");
  for (const s of p.samples || []) if (!s.path.startsWith("Samples~/")) fail("sample path " + s.path);
  if (!(p.samples || []).length) fail("no sample");
' "$unity/package.json" "$version" || fail "the Unity package's package.json is wrong"
node -e '
  const a = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  if (a.name !== "OlvPirk" || a.allowUnsafeCode !== false) process.exit(1);
' "$unity/Runtime/OlvPirk.asmdef" || fail "Runtime/OlvPirk.asmdef does not define the assembly OlvPirk"
# Every asset and folder that Unity imports (all but Samples~) has a .meta
# with a GUID of its own.
guids=()
while IFS= read -r -d '' asset; do
  relative=${asset#"$unity"/}
  case "$relative" in *.meta | Samples~ | Samples~/*) continue ;; esac
  [ -f "$asset.meta" ] || fail "the Unity package's $relative has no .meta"
  guid=$(sed -n 's/^guid: \([0-9a-f]\{32\}\)$/\1/p' "$asset.meta")
  [ -n "$guid" ] || fail "$relative.meta has no GUID"
  guids+=("$guid")
done < <(find "$unity" -mindepth 1 -print0)
[ "$(printf '%s\n' "${guids[@]}" | sort -u | wc -l)" -eq "${#guids[@]}" ] || fail "two .meta files of the Unity package share a GUID"
while IFS= read -r -d '' meta; do
  [ -e "${meta%.meta}" ] || fail "the Unity package's ${meta#"$unity"/} belongs to nothing"
done < <(find "$unity" -name '*.meta' -print0)
# The plug-ins: each for its own platform, the editor's and the 64-bit player's.
plugin_enabled() {  # <meta> <platform line>: prints the "enabled" value below it
  awk -v p="$2" 'index($0, p) { found = 1 } found && /enabled:/ { print $2; exit }' "$1"
}
dll_meta="$unity/Runtime/Plugins/x86_64/libolv_pirk.dll.meta"
so_meta="$unity/Runtime/Plugins/x86_64/libolv_pirk.so.meta"
[ "$(plugin_enabled "$dll_meta" "Standalone: Win64")" = 1 ] && [ "$(plugin_enabled "$dll_meta" "Standalone: Linux64")" = 0 ] &&
  grep -q "OS: Windows" "$dll_meta" || fail "libolv_pirk.dll is not imported for 64-bit Windows alone"
[ "$(plugin_enabled "$so_meta" "Standalone: Linux64")" = 1 ] && [ "$(plugin_enabled "$so_meta" "Standalone: Win64")" = 0 ] &&
  grep -q "OS: Linux" "$so_meta" || fail "libolv_pirk.so is not imported for 64-bit Linux alone"
cmp -s "$unity/Runtime/Plugins/x86_64/libolv_pirk.dll" "$dll" || fail "the Unity package's DLL is not bin/libolv_pirk.dll"
file_kind=$(od -An -tx1 -N20 "$unity/Runtime/Plugins/x86_64/libolv_pirk.so" | tr -d ' \n')
[[ "$file_kind" == 7f454c46020101* ]] && [ "${file_kind:36:4}" = 3e00 ] ||
  fail "the Unity package's libolv_pirk.so is not a 64-bit x86 ELF file"
# The runtime compiles with nothing but the zip, at the binding's language
# level; then with the engine's define and the sample, against a stand-in
# for UnityEngine.
mcs=(mcs -langversion:7.2 -warnaserror+ -nologo)
mkdir -p "$work/unity"
"${mcs[@]}" -target:library -out:"$work/unity/OlvPirk.dll" "$unity"/Runtime/*.cs ||
  fail "the Unity package's runtime does not compile"
"${mcs[@]}" -target:library -define:UNITY_5_3_OR_NEWER -out:"$work/unity/UnityCheck.dll" -r:System.Core.dll \
  "$unity"/Runtime/*.cs "$unity"/Samples~/PirkSessionBehaviour/*.cs "$root/bindings/csharp/tests/unity/UnityStub.cs" ||
  fail "the Unity package's runtime and sample do not compile for Unity"
# The runtime, beside the package's own Linux library, loads it and finds
# the zip's version there.
cp "$unity/Runtime/Plugins/x86_64/libolv_pirk.so" "$work/unity/"
cat >"$work/unity/Version.cs" <<'CS'
public static class VersionCheck
{
    public static int Main()
    {
        System.Console.WriteLine(OlvPirk.PirkVersion.Format(OlvPirk.PirkVersion.Library));
        return 0;
    }
}
CS
"${mcs[@]}" -out:"$work/unity/Version.exe" -r:"$work/unity/OlvPirk.dll" "$work/unity/Version.cs"
loaded=$(cd "$work/unity" && mono Version.exe) || fail "the runtime does not load the package's libolv_pirk.so"
[ "$loaded" = "$version" ] || fail "the package's libolv_pirk.so is version $loaded, not $version"
echo "sdk_zip_test: the Unity package is laid out for Unity, its runtime compiles and loads its libolv_pirk.so $loaded"

# --- A game built from the zip alone ----------------------------------------
# Only the compiler is named: the project finds the package in the zip.
game_build="$work/game"
cmake -S "$sdk/examples/sample_game" -B "$game_build" -G Ninja \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
  -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$game_build" >/dev/null
package_dir=$(sed -n 's/^olv_pirk_DIR:[A-Z]*=//p' "$game_build/CMakeCache.txt")
[ "$package_dir" = "$sdk/lib/cmake/olv_pirk" ] || fail "the game found the package in '$package_dir', not in the zip"
game="$game_build/sample_game.exe"
[ -f "$game_build/libolv_pirk.dll" ] || fail "the game's build did not put libolv_pirk.dll beside it"
# It needs the library's DLL and Windows' own DLLs, nothing else.
game_dlls=$("$objdump" -p "$game" | sed -n 's/^[[:space:]]*DLL Name: *//p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
grep -q "libolv_pirk.dll" <<<"$game_dlls" || fail "the game does not import libolv_pirk.dll: $game_dlls"
for dll_name in $game_dlls; do
  case "$dll_name" in
    libolv_pirk.dll | kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) fail "the game needs $dll_name, which neither Windows nor the zip gives" ;;
  esac
done
echo "sdk_zip_test: the sample game builds from the zip through its CMake package (imports: $game_dlls)"

# Through pkg-config, with the flags the zip's olv_pirk.pc gives wherever the
# zip was unpacked.
pc_flags=$(PKG_CONFIG_PATH="$sdk/lib/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config --cflags --libs olv_pirk)
pc_include=$(sed -n 's/.*-I\([^ ]*\).*/\1/p' <<<"$pc_flags")
[ -n "$pc_include" ] && [ "$(realpath "$pc_include")" = "$sdk/include" ] ||
  fail "olv_pirk.pc gives '$pc_flags', not the zip's folders"
# shellcheck disable=SC2086
x86_64-w64-mingw32-gcc-posix "$sdk/examples/sample_game/sample_game.c" $pc_flags -o "$work/sample_game_pc.exe"
echo "sdk_zip_test: the sample game builds from the zip through pkg-config ($pc_flags)"

# An MSVC-kind build through the same package, where clang and lld-link are
# at hand: the package must give it olv_pirk.lib.
msvc_game=""
if command -v clang >/dev/null && command -v lld-link >/dev/null && command -v llvm-ar >/dev/null &&
    [ -f /usr/x86_64-w64-mingw32/lib/libkernel32.a ]; then
  msvc_build="$work/msvc-game"
  cmake -S "$here/msvc_package_consumer" -B "$msvc_build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_C_COMPILER=clang -DCMAKE_C_COMPILER_TARGET=x86_64-pc-windows-msvc \
    -DCMAKE_C_FLAGS=-ffreestanding -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_AR="$(command -v llvm-ar)" \
    -DCMAKE_RC_COMPILER="$(command -v llvm-rc || echo llvm-rc)" -DCMAKE_MT="$(command -v true)" \
    -DKERNEL32=/usr/x86_64-w64-mingw32/lib/libkernel32.a -DCMAKE_PREFIX_PATH="$sdk" >"$work/msvc-game.log" 2>&1 ||
    { cat "$work/msvc-game.log"; fail "the MSVC-kind build did not configure against the package"; }
  cmake --build "$msvc_build" >>"$work/msvc-game.log" 2>&1 ||
    { cat "$work/msvc-game.log"; fail "the MSVC-kind build did not link against olv_pirk.lib"; }
  msvc_game="$msvc_build/msvc_consumer.exe"
  echo "sdk_zip_test: an MSVC-kind build (clang for MSVC, lld-link) links olv_pirk.lib through the package"
else
  echo "sdk_zip_test: clang, lld-link or llvm-ar missing: no MSVC-kind build through the package"
fi

# --- Under Wine ---------------------------------------------------------------
# One Wine server for the run in a prefix of the test's own, stopped at the
# end whatever the result.
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first start may say it cannot open the 32-bit rundll32.exe; 64-bit
# programs do not need it.
wineboot </dev/null >/dev/null 2>&1

# The demo runner starts plain programs: each Windows program gets a launcher.
launchers="$work/launchers"
mkdir -p "$launchers"
launcher() {
  printf '#!/usr/bin/env bash\nexec wine "%s" "$@"\n' "$2" >"$launchers/$1"
  chmod +x "$launchers/$1"
}
launcher pirk-host "$sdk/bin/pirk-host.exe"
launcher built_game "$game"
launcher shipped_game "$sdk/bin/sample_game.exe"

echo "sdk_zip_test: the game built from the zip plays the zip's demo scenario against its pirk-host.exe"
bash "$root/tests/tools/demo_test.sh" "$root/tools/run-demo.sh" \
  "$launchers/pirk-host" "$launchers/built_game" "$sdk/share/olv_pirk/scenarios/demo.pirk" \
  >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the demo failed"; }
tail -n 1 "$work/demo.log"

# The sample game's test from the zip, as its README runs it: pirk-host.exe's
# exit code is the result.
echo "sdk_zip_test: the game built from the zip passes the zip's sample_game.pirk"
timeout 120 "$launchers/built_game" --until-left 1 --seconds 60 >"$work/checks-game.log" 2>&1 &
checks_game=$!
status=0
timeout 120 "$launchers/pirk-host" "$sdk/examples/sample_game/sample_game.pirk" </dev/null \
  >"$work/checks-host.log" 2>&1 || status=$?
wait "$checks_game" || true
[ "$status" -eq 0 ] ||
  { cat "$work/checks-host.log" "$work/checks-game.log"; fail "pirk-host.exe with the zip's sample_game.pirk exited with $status"; }

# The port: while one pirk-host.exe holds 5516, a second one must say so and
# stop, and the shipped sample game reaches the first.
printf 'wait connect 30000\nwait disconnect 30000\n' >"$work/hold.pirk"
timeout 120 "$launchers/pirk-host" "$work/hold.pirk" >"$work/host1.log" 2>&1 &
host1=$!
for _ in $(seq 1 600); do
  grep -q "listening on 127.0.0.1:5516" "$work/host1.log" && break
  kill -0 "$host1" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening on 127.0.0.1:5516" "$work/host1.log" || { cat "$work/host1.log"; fail "the first pirk-host.exe did not listen"; }
status=0
timeout 60 "$launchers/pirk-host" </dev/null >"$work/host2.log" 2>&1 || status=$?
[ "$status" -eq 4 ] && grep -q "cannot listen on 127.0.0.1:5516" "$work/host2.log" ||
  { cat "$work/host2.log"; fail "a second pirk-host.exe took the port or failed otherwise (status $status)"; }
timeout 60 "$launchers/shipped_game" --seconds 1 >"$work/shipped_game.log" 2>&1 ||
  { cat "$work/shipped_game.log"; fail "the zip's sample_game.exe failed"; }
status=0
wait "$host1" || status=$?
[ "$status" -eq 0 ] && grep -q "game connected (connection 1)" "$work/host1.log" &&
  grep -q "scenario finished" "$work/host1.log" ||
  { cat "$work/host1.log"; fail "the zip's sample_game.exe did not connect to pirk-host.exe and leave (status $status)"; }
grep -q "released the library" "$work/shipped_game.log" || { cat "$work/shipped_game.log"; fail "the zip's sample_game.exe did not end cleanly"; }
echo "sdk_zip_test: a second pirk-host.exe refuses the port; the zip's sample_game.exe reaches the first"

if [ -n "$msvc_game" ]; then
  wine "$msvc_game" >"$work/msvc-game-run.log" 2>&1 && grep -q "all checks passed" "$work/msvc-game-run.log" ||
    { cat "$work/msvc-game-run.log"; fail "the MSVC-kind build does not run against the zip's DLL"; }
  echo "sdk_zip_test: the MSVC-kind build runs against the zip's DLL"
fi

echo "sdk_zip_test: passed ($(($(date +%s) - started)) s)"
