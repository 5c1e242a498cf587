# Sourced by the test scripts: runs the rest of the calling script in a
# network namespace of its own that has nothing but a loopback, so that no
# other test run, lingering Wine server or real host service on this machine
# can meet its tests on port 5516 (or any other port), and its tests reach
# nothing outside. It needs root and a working `unshare -n`; elsewhere the
# script goes on in the machine's network and says so.
#
#   source scripts/netns.sh
#   olv_pirk_isolate "$0" "$@"    # re-runs the script inside; returns when already inside
#
# A script started inside (OLV_PIRK_NETNS set) goes on without a second
# namespace. Set-up that needs the network (apt-get, npm) must come before.

olv_pirk_isolate() {
  local script
  script=$(readlink -f "$1")
  shift
  if [ -n "${OLV_PIRK_NETNS:-}" ]; then
    return 0
  fi
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
     unshare -n ip link set lo up 2>/dev/null; then
    echo "$(basename "$script" .sh): running in a network namespace of its own (loopback only)"
    exec unshare -n env OLV_PIRK_NETNS=1 bash -c \
      'ip link set lo up && exec bash "$0" "$@"' "$script" "$@"
  fi
  echo "$(basename "$script" .sh): no network namespace of its own (needs root and unshare -n):" \
    "running in this machine's network, where other programs can meet the tests on port 5516" >&2
  export OLV_PIRK_NETNS=none
}

# Inside the namespace: the loopback must be the only interface, and up.
olv_pirk_show_network() {
  [ "${OLV_PIRK_NETNS:-}" = 1 ] || return 0
  local links
  links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
  if [ "$links" != "lo " ] || ! ip -o link show lo | grep -q '[<,]UP[,>]'; then
    echo "network namespace: expected only an active loopback, found: $links" >&2
    return 1
  fi
  echo "network: loopback only ($(ip -o -4 addr show lo | awk '{print $4}'))"
}
