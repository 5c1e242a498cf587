# Sourced by the scripts that run Windows programs under Wine.
#
# olv_pirk_start_wine <prefix>: one Wine server for the calling script's run,
# headless and quiet, in a prefix of its own (created when missing); it and
# everything running in the prefix stop when the script ends, whatever the
# result. The first start may say it cannot open the 32-bit rundll32.exe;
# 64-bit programs do not need it.
olv_pirk_start_wine() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  # A new prefix would otherwise offer to install Mono and Gecko.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineboot </dev/null >/dev/null 2>&1 || true
}
