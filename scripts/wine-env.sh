# shellcheck shell=bash
# Sourced after steps.sh by the scripts that run the tests under Wine
# (scripts/test-windows, scripts/stress-tests): Wine's programs, the tests'
# environment and the server they share. Whoever calls wine_start stops
# that server at exit ("$wineserver" -k): left to itself, Wine's background
# services can hold ctest's output pipe open.

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# One Wine prefix per work tree, so runs in two checkouts never stop each
# other's server. Run from the top of the tree.
wine_env() {
  WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/tessaly-wine/$(pwd | sha256sum | cut -c1-12)"
  export WINEPREFIX
  export WINEDEBUG=-all
  # No Mono or Gecko installer prompts while the prefix is created.
  export WINEDLLOVERRIDES="mscoree=;mshtml="
}

# A server left by an interrupted run of this tree would refuse -p, and a
# new prefix is only written to disk when its server ends: the prefix is
# made first, then the persistent server started and warmed for ctest.
wine_start() {
  mkdir -p "$WINEPREFIX"
  "$wineserver" -k 2>/dev/null || true
  timed "windows: old Wine server ends" 60 "$wineserver" -w
  timed "windows: Wine prefix" 8m tests/app/wine_prefix.sh
  "$wineserver" -p
  timed "windows: Wine starts" 120 "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
}
