#!/usr/bin/env bash
# Plays tests/tools/scenarios/readme_game.pirk on pirk-host with a game
# connected, and passes only when the scenario ran to its end, the game
# exited 0 by itself, and the host saw the whole exchange in order: the
# greeting, the phone's message, the game's answer, the release.
# Usage: game_scenario_test.sh <pirk-host> <game> <scenario> [game arguments...]
set -uo pipefail

host=$1
game=$2
scenario=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

timeout 120 "$host" "$scenario" >"$work/host.log" 2>&1 &
host_pid=$!
timeout 120 "$game" "$@" >"$work/game.log" 2>&1 &
game_pid=$!
host_status=0
wait "$host_pid" || host_status=$?
if [ "$host_status" -ne 0 ]; then
  kill -TERM "$game_pid" 2>/dev/null || true
fi
game_status=0
wait "$game_pid" || game_status=$?
sed 's/^/host: /' "$work/host.log"
sed 's/^/game: /' "$work/game.log"
if [ "$host_status" -ne 0 ] || [ "$game_status" -ne 0 ]; then
  echo "game_scenario_test: failed (pirk-host $host_status, game $game_status)" >&2
  exit 1
fi

# Each pattern must match a line after the line that matched the one before.
tr -d '\r' <"$work/host.log" | awk '
  BEGIN {
    n = split("<- connect, web root \"http://127.0.0.1:8080/\n" \
              "client arrives: phone-1\n" \
              "<- layout for phone-1: \n" \
              "to phone-1 (string): \"welcome\n" \
              "-> message from phone-1 (string): \"ping\"\n" \
              "to phone-1 (string): \"pong\"\n" \
              "client leaves: phone-1\n" \
              "game disconnected\n" \
              "scenario finished", wanted, "\n")
    i = 1
  }
  i <= n && index($0, wanted[i]) > 0 { i++ }
  END { if (i <= n) { printf "game_scenario_test: no host line with \"%s\" in its place\n", wanted[i]; exit 1 } }' || exit 1
grep -q "phone-1 says.*ping" "$work/game.log" || { echo "game_scenario_test: the game did not show the message" >&2; exit 1; }
echo "game_scenario_test: the scenario ran to its end"
