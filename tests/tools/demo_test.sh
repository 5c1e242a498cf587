#!/usr/bin/env bash
# Runs the demo as the README's command does, on the programs of this build,
# and checks that the whole road of events shows in order: on the host's side
# and on the game's side, each in the order it happens there.
# Usage: demo_test.sh <run-demo.sh> <pirk-host> <sample_game> <scenario>
set -uo pipefail

runner=$1
output=$(DEMO_TIME_LIMIT=120 bash "$runner" "$2" "$3" "$4" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
  echo "demo_test: the demo failed with status $status" >&2
  exit 1
fi

# Each pattern must match a line after the line that matched the one before.
expect_in_order() {
  local prefix=$1
  shift
  printf '%s\n' "$output" | grep -F "$prefix" | awk -v prefix="$prefix" '
    BEGIN { n = split(ENVIRON["PATTERNS"], wanted, "\n"); i = 1 }
    i <= n && index($0, wanted[i]) > 0 { i++ }
    END {
      if (i <= n) { printf "demo_test: no %s line with \"%s\" in its place\n", prefix, wanted[i]; exit 1 }
    }'
}

export PATTERNS
PATTERNS=$(cat <<'LINES'
[host] listening on 127.0.0.1:5516
[host] game connected (connection 1)
[host] <- connect, web root "http://127.0.0.1:8080/sample-game/"
[host] client arrives: phone-1 "Alice's phone" MOBILE
[host] <- layout for phone-1:
[host] <- variable "greeting" for phone-1 = "Welcome, Alice's phone!"
[host] -> message from phone-1 (string): "Hello, game!"
[host] <- message #
[host] -> messageAck: delivered
[host] -> messageAck: not delivered, TIMEOUT
[host] -> failed: REQUEST_INVALID
[host] client leaves: phone-1
[host] game disconnected (connection 1)
[host] scenario finished
LINES
)
expect_in_order "[host]" || exit 1

export PATTERNS
PATTERNS=$(cat <<'LINES'
[game] client arrived: phone-1 "Alice's phone" MOBILE, connected, interactive, VISIBLE, no devices
[game] sent phone-1 its controller layout: OK
[game] set phone-1's variable greeting: OK
[game] client arrived: tv-1 "Living room TV" TV
[game] message from phone-1 (string): Hello, game!
[game] answered phone-1: OK
[game] message from phone-1 (bytes): AAECAw==
[game] phone-1: visibility is now OUT_OF_FOCUS
[game] phone-1: interactive is now no
[game] phone-1: interactive is now yes
[game] phone-1: devices changed: GAMEPAD #0 "Touch gamepad"
[game] phone-1: devices changed: GAMEPAD #0 "Touch gamepad", KEYBOARD #1 "On-screen keyboard"
[game] phone-1: devices changed: GAMEPAD #0 "Big touch gamepad", KEYBOARD #1
[game] phone-1: devices changed: GAMEPAD #0 "Big touch gamepad"
[game] the host reported error 12 (TIMEOUT)
[game] the host reported error 3 (REQUEST_INVALID)
[game] phone-1: connected is now no
[game] client left: phone-1 "Alice's phone"
[game] client left: tv-1 "Living room TV"
[game] released the library
LINES
)
expect_in_order "[game]" || exit 1

echo "demo_test: every event showed in order"
