#!/usr/bin/env bash
# Runs one Windows program of the mingw cross build under Wine; the toolchain
# file makes it ctest's emulator, so `ctest` in the build folder works as it
# is.
# Usage: wine-run.sh <Wine prefix> <program.exe> [arguments...]
#
# Wine runs headless and quiet, in the given prefix unless WINEPREFIX names
# another one; the prefix is created when it is missing.
set -euo pipefail

prefix=${1:?usage: wine-run.sh <Wine prefix> <program.exe> [arguments...]}
shift
export WINEPREFIX=${WINEPREFIX:-$prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# A new prefix would otherwise offer to install Mono and Gecko, which no
# program here needs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# Wine's own services (services.exe and the drivers it starts) outlive the
# program that first needs them. Started by a test program they would inherit
# its output, and ctest would wait for them to close it long after the test
# ended; wineboot starts them here with their output going nowhere (it takes
# a fraction of a second once they run). The lock lets only one test create
# the prefix when several start at once.
mkdir -p "$WINEPREFIX"
(
  flock 9
  # The first start may say it cannot open the 32-bit rundll32.exe; 64-bit
  # programs do not need it.
  # The services must not inherit the lock, or they would hold it for as
  # long as they run and every later test would wait for it.
  wineboot </dev/null >/dev/null 2>&1 9>&- || true
) 9>"${WINEPREFIX%/}.lock"

exec wine "$@"
