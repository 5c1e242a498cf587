#!/usr/bin/env bash
# Plays a scenario on pirk-host with the sample game connected to it and shows
# both logs as they happen. The game quits once one client has left; both
# programs are bounded in time, so the run always ends by itself.
# Usage: tools/run-demo.sh <pirk-host> <sample_game> <scenario>
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: run-demo.sh <pirk-host> <sample_game> <scenario>" >&2
  exit 2
fi
host=$1
game=$2
scenario=$3
limit=${DEMO_TIME_LIMIT:-120}

# pirk-host checks the whole scenario before it opens the port, and the
# library keeps trying to connect until it does, so the order of the starts
# does not matter.
timeout "$limit" "$host" "$scenario" &
host_pid=$!
timeout "$limit" "$game" --until-left 1 &
game_pid=$!

host_status=0
wait "$host_pid" || host_status=$?
if [ "$host_status" -ne 0 ]; then
  # The scenario stopped early: end the game as Ctrl-C would.
  kill -TERM "$game_pid" 2>/dev/null || true
fi
game_status=0
wait "$game_pid" || game_status=$?

if [ "$host_status" -ne 0 ] || [ "$game_status" -ne 0 ]; then
  echo "demo: failed (pirk-host $host_status, sample game $game_status)" >&2
  exit 1
fi
echo "demo: finished"
