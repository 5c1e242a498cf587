#!/usr/bin/env bash
# Compiles the library and pirk-host with clang's thread-safety analysis, every
# finding an error: a member used without the lock that guards it, a function
# called without the lock it needs, a lock not given back (the annotations of
# src/thread_annotations.h). Nothing runs, so it needs no network of its own.
# clang compiles against the C++ standard library GCC installed, as the other
# builds do.
# Usage: scripts/test-thread-safety.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/thread-safety}
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOLV_PIRK_THREAD_SAFETY_ANALYSIS=ON -DOLV_PIRK_WERROR=ON \
  -DOLV_PIRK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel --target olv_pirk pirk-host
echo "test-thread-safety: the lock annotations hold"
