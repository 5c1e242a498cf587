#!/usr/bin/env bash
# Runs the browser tests of pirk-host's web page: the sample game of a build,
# and chromium driven by playwright-core against the build's pirk-host --web,
# which the test starts (and restarts) itself.
# Run tests/browser/setup.sh first (it needs the network); this script needs
# none and runs inside a network namespace of its own, since it takes the
# host's fixed port 5516 and the page's 5517.
#
# Real phones: as root, the script also makes a second namespace for a phone,
# joined to its own by a veth pair (10.77.0.1 here, 10.77.0.2 the phone's),
# starts pirk-host with --lan 10.77.0.1 and runs a second chromium in the
# phone's namespace. Without root (or netns) those steps are skipped, and
# said so.
# Usage: tests/browser/run.sh <build folder>     (the screenshots land there)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/netns.sh"
olv_pirk_isolate "$0" "$@"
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
game_pid=""
phone_ns=""
netns_mounted=0
cleanup() {
  [ -n "$game_pid" ] && { kill -TERM "$game_pid" 2>/dev/null; wait "$game_pid" 2>/dev/null; }
  game_pid=""
  [ -n "$phone_ns" ] && ip netns delete "$phone_ns" 2>/dev/null
  phone_ns=""
  # The first `ip netns add` on a machine mounts /run/netns on itself; a
  # mount this run made is undone, or it outlives the run (and keeps a
  # chroot the tests ran in from being removed).
  if [ "$netns_mounted" = 1 ] && [ -z "$(ls -A /run/netns 2>/dev/null)" ]; then
    umount /run/netns 2>/dev/null || true
  fi
  netns_mounted=0
}
trap cleanup EXIT

# The phone's namespace, never a real LAN: only this pair of addresses.
lan=""
phone_chromium=""
if [ "$(id -u)" -eq 0 ] && [ "${OLV_PIRK_NETNS:-}" = 1 ]; then
  ns="pirk-phone-$$"
  mountpoint -q /run/netns 2>/dev/null || netns_mounted=1
  if ip netns add "$ns" 2>/dev/null; then
    phone_ns=$ns
    if ip link add pirk-lan type veth peer name pirk-phone &&
       ip link set pirk-phone netns "$ns" &&
       ip addr add 10.77.0.1/24 dev pirk-lan && ip link set pirk-lan up &&
       ip netns exec "$ns" ip link set lo up &&
       ip netns exec "$ns" ip addr add 10.77.0.2/24 dev pirk-phone &&
       ip netns exec "$ns" ip link set pirk-phone up; then
      lan=10.77.0.1
      phone_chromium="$work/phone-chromium"
      printf '#!/bin/sh\nexec ip netns exec %s "%s" "$@"\n' "$ns" "$chromium" >"$phone_chromium"
      chmod +x "$phone_chromium"
    fi
  fi
fi
if [ -z "$lan" ]; then
  echo "browser tests: no second network namespace (needs root and ip netns): the real-phone steps are skipped" >&2
fi

# The game is bounded in time by itself; the library reconnects to each
# pirk-host the test starts.
timeout 400 "$game" --seconds 360 >"$work/sample_game.log" 2>&1 &
game_pid=$!

cd "$here"
PIRK_HOST="$host" PIRK_HOST_LOG="$work/pirk-host.log" PIRK_LAN="$lan" PHONE_CHROMIUM="$phone_chromium" \
  CHROMIUM="$chromium" SCREENSHOT="$build/pirk-host-web.png" \
  timeout 360 node web_page_test.mjs
status=$?

cleanup
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "--- pirk-host" && cat "$work/pirk-host.log"
  echo "--- sample game" && cat "$work/sample_game.log"
  echo "browser tests: failed" >&2
  exit 1
fi
echo "browser tests: passed; screenshot $build/pirk-host-web.png"
