#!/usr/bin/env bash
# Builds the C# binding, its sample game and its tests with Mono's mcs, and
# runs the tests and the sample against libolv_pirk.so and pirk-host. They use
# the host service's port 5516, so nothing else may use it meanwhile.
# Usage: bindings/csharp/test.sh [<native build folder>]
# With a folder it uses the library and pirk-host already built there (a
# build without sanitizers, e.g. build/plain); without one it builds them into
# build/csharp-native first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
# Its tests use port 5516: run them where nothing else can meet them.
source scripts/netns.sh
olv_pirk_isolate "$0" "$@"

for tool in mcs mono; do
  if ! command -v "$tool" >/dev/null; then
    echo "csharp: $tool is missing (Debian packages mono-mcs and mono-runtime)" >&2
    exit 1
  fi
done

if [ $# -ge 1 ]; then
  native=$1
else
  native=build/csharp-native
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOLV_PIRK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$native" --parallel 4 --target olv_pirk pirk-host
fi
library="$native/src/libolv_pirk.so"
host="$native/tools/pirk-host"
for file in "$library" "$host"; do
  [ -f "$file" ] || { echo "csharp: $file was not built" >&2; exit 1; }
done

# C# 7.2 is the newest language Debian's mcs knows; the binding keeps to it,
# below the 7.3 that Unity's compilers accept.
out="$native/csharp"
rm -rf "$out"
mkdir -p "$out"
mcs=(mcs -langversion:7.2 -warnaserror+ -nologo)
"${mcs[@]}" -target:library -out:"$out/OlvPirk.dll" bindings/csharp/OlvPirk/*.cs
"${mcs[@]}" -out:"$out/SampleGame.exe" -r:"$out/OlvPirk.dll" -r:System.Core.dll \
  bindings/csharp/examples/SampleGame.cs
# The engine component and the binding's Unity branch, against a stand-in.
"${mcs[@]}" -target:library -define:UNITY_5_3_OR_NEWER -out:"$out/UnityCheck.dll" \
  -r:System.Core.dll bindings/csharp/OlvPirk/*.cs bindings/csharp/examples/PirkSessionBehaviour.cs \
  bindings/csharp/tests/unity/UnityStub.cs
"${mcs[@]}" -out:"$out/OlvPirk.Tests.exe" -r:"$out/OlvPirk.dll" -r:System.Core.dll \
  bindings/csharp/tests/*.cs
# As a game ships it: the native library beside the assembly, found by the
# runtime's own search for "libolv_pirk" without any path or library variable.
cp "$library" "$out/"

# The options struct as the C compiler lays it out, for the tests to compare.
cat >"$out/layout.c" <<'C'
#include <stddef.h>
#include <stdio.h>
#include "olv_pirk.h"
int main(void)
{
    printf("%zu %zu %zu %zu %zu %zu %zu %zu %zu\n", sizeof(olv_pirk_options),
           offsetof(olv_pirk_options, size), offsetof(olv_pirk_options, web_root),
           offsetof(olv_pirk_options, on_client_added), offsetof(olv_pirk_options, on_client_removed),
           offsetof(olv_pirk_options, on_error), offsetof(olv_pirk_options, on_connection_changed),
           offsetof(olv_pirk_options, dispatch), offsetof(olv_pirk_options, connect_retry_ms));
    return 0;
}
C
cc -std=c99 -Wall -Werror -Iinclude -o "$out/layout" "$out/layout.c"
layout=$("$out/layout")

started=$(date +%s)
timeout 600 mono --debug "$out/OlvPirk.Tests.exe" --host "$host" --header include/olv_pirk.h --layout "$layout"

# The demo scenario with the C# sample game in place of the C one.
log="$out/demo.log"
timeout 120 "$host" tools/scenarios/demo.pirk >"$out/demo-host.log" 2>&1 &
host_pid=$!
status=0
timeout 120 mono --debug "$out/SampleGame.exe" --until-left 1 >"$log" 2>&1 || status=$?
host_status=0
wait "$host_pid" || host_status=$?
if [ "$status" -ne 0 ] || [ "$host_status" -ne 0 ]; then
  echo "csharp: the demo failed (sample game $status, pirk-host $host_status)" >&2
  cat "$out/demo-host.log" "$log" >&2
  exit 1
fi
expected=(
  '[game] client arrived: phone-1 "Alice'"'"'s phone" Mobile, connected, interactive, Visible, no devices'
  '[game] set phone-1'"'"'s variable greeting: Ok'
  '[game] message from phone-1 (String): Hello, game!'
  '[game] answered phone-1: Ok'
  '[game] message from phone-1 (Bytes): AAECAw=='
  '[game] phone-1: visibility is now OutOfFocus'
  '[game] phone-1: devices changed: Gamepad #0 "Big touch gamepad"'
  '[game] the host reported error 12 (Timeout)'
  '[game] the host reported error 3 (RequestInvalid)'
  '[game] client left: phone-1 "Alice'"'"'s phone"'
  '[game] client left: tv-1 "Living room TV"'
  '[game] released the library'
)
for line in "${expected[@]}"; do
  if ! grep -qxF "$line" "$log"; then
    echo "csharp: the sample game did not print: $line" >&2
    cat "$log" >&2
    exit 1
  fi
done
grep -qF '<- message #1 to phone-1 (string): "You said: Hello, game!"' "$out/demo-host.log" || {
  echo "csharp: pirk-host did not get the sample game's answer" >&2; cat "$out/demo-host.log" >&2; exit 1; }
# The sample game's own scenario test, which checks what the game sends, with
# the C# sample in place of the C one.
report="$out/sample-game-report.xml"
timeout 120 "$host" --junit "$report" examples/sample_game.pirk >"$out/scenario-host.log" 2>&1 &
host_pid=$!
status=0
timeout 120 mono --debug "$out/SampleGame.exe" --until-left 1 --seconds 60 >"$out/scenario-game.log" 2>&1 || status=$?
host_status=0
wait "$host_pid" || host_status=$?
if [ "$status" -ne 0 ] || [ "$host_status" -ne 0 ] ||
  ! python3 -c 'import sys, xml.etree.ElementTree as ET; s = ET.parse(sys.argv[1]).getroot().find("testsuite"); sys.exit(s.get("tests") != "1" or s.get("failures") != "0")' "$report"; then
  echo "csharp: the sample game's scenario failed (sample game $status, pirk-host $host_status)" >&2
  cat "$out/scenario-host.log" "$out/scenario-game.log" >&2
  exit 1
fi
echo "csharp: tests, demo and scenario passed in $(( $(date +%s) - started )) s"
