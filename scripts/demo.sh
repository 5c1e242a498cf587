#!/usr/bin/env bash
# The demo: sets up what it needs (the demo purpose of scripts/setup.sh: a
# C/C++ compiler, CMake, Ninja, pkg-config and the JSON and HTTP headers, and
# nothing of the test tools), builds the library, the host simulator and the
# sample game into build/demo, then plays the bundled scenario with the game
# connected and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOLV_PIRK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pirk-host sample_game

bash tools/run-demo.sh "$build/tools/pirk-host" "$build/examples/sample_game" \
  tools/scenarios/demo.pirk
