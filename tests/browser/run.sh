#!/usr/bin/env bash
# Runs the browser tests of pirk-host's web page: pirk-host --web and the
# sample game of a build, and chromium driven by playwright-core against them.
# Run tests/browser/setup.sh first (it needs the network); this script needs
# none and is meant to run inside a network namespace of its own, since it
# takes the host's fixed port 5516 and the page's 5517.
# Usage: tests/browser/run.sh <build folder>     (the screenshot lands there)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
host="$build/tools/pirk-host"
game="$build/examples/sample_game"
chromium=${CHROMIUM:-$(command -v chromium || true)}

for file in "$host" "$game"; do
  [ -x "$file" ] || { echo "browser tests: $file is not built" >&2; exit 1; }
done
[ -n "$chromium" ] || { echo "browser tests: chromium not found (set CHROMIUM)" >&2; exit 1; }
[ -d "$here/node_modules/playwright-core" ] || { echo "browser tests: run tests/browser/setup.sh first" >&2; exit 1; }
if "$host" --help | grep -q "this build has no web front end"; then
  echo "browser tests: $host was built without the web front end" >&2
  exit 1
fi

work="$build/browser-test"
rm -rf "$work"
mkdir -p "$work"
host_pid=""
game_pid=""
host_status=0
# Ends both programs as Ctrl-C would; pirk-host must then stop cleanly (a
# sanitizer's report at its exit fails the run).
stop() {
  [ -n "$game_pid" ] && { kill -TERM "$game_pid" 2>/dev/null; wait "$game_pid" 2>/dev/null; }
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null
    wait "$host_pid" 2>/dev/null
    host_status=$?
  fi
  game_pid=""
  host_pid=""
}
trap stop EXIT

# With --web, pirk-host outlives the end of its console input and stops on
# SIGTERM; the game is bounded in time by itself as well.
timeout 300 "$host" --web 5517 </dev/null >"$work/pirk-host.log" 2>&1 &
host_pid=$!
timeout 300 "$game" --seconds 240 >"$work/sample_game.log" 2>&1 &
game_pid=$!

# The page is up once pirk-host says so (bounded: 10 s).
for _ in $(seq 1 200); do
  grep -q "web page on" "$work/pirk-host.log" && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "web page on" "$work/pirk-host.log"; then
  echo "browser tests: pirk-host did not start its page:" >&2
  cat "$work/pirk-host.log" >&2
  exit 1
fi

cd "$here"
PIRK_WEB_URL=http://127.0.0.1:5517/ CHROMIUM="$chromium" SCREENSHOT="$build/pirk-host-web.png" \
  timeout 240 node web_page_test.mjs
status=$?

stop
trap - EXIT
if [ "$host_status" -ne 0 ]; then
  echo "browser tests: pirk-host exited with $host_status when stopped" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- pirk-host" && cat "$work/pirk-host.log"
  echo "--- sample game" && cat "$work/sample_game.log"
  echo "browser tests: failed" >&2
  exit 1
fi
echo "browser tests: passed; screenshot $build/pirk-host-web.png"
