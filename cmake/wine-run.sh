#!/bin/sh
# Runs a Windows program under Wine for the build and the tests:
#   wine-run.sh PREFIX WINE WINESERVER PROGRAM [ARGS...]
# - a prefix of our own (never ~/.wine), no debug channels, no display;
# - no winedbg, so that a crash fails instead of being reported as success;
# - a wineserver started detached (stdio on /dev/null): a server started by this
#   process would inherit our stdout and make the caller wait for it;
# - CR LF turned into LF for test listings, which CMake parses line by line.
set -eu
prefix=$1 wine=$2 wineserver=$3
shift 3

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe,winemenubuilder.exe,mscoree,mshtml=d"
export WINEARCH=win64
export WINESERVER="$wineserver"
unset DISPLAY WAYLAND_DISPLAY

# Make sure a server and Wine's helper processes run, started by us with stdio
# on /dev/null. wineserver exits with 2 at once when one is already running.
mkdir -p "$prefix"
(
    flock 9
    if "$wineserver" -p60 9>&- </dev/null >/dev/null 2>&1; then
        # A fresh server: start the helpers (and build the prefix on first use)
        # here rather than from the program below. The test fixture keeps one
        # server up for the whole run.
        "$wine" wineboot 9>&- </dev/null >/dev/null 2>&1 || true
    fi
) 9>"$prefix.lock"

for arg in "$@"; do
    if [ "$arg" = "--gtest_list_tests" ]; then
        "$wine" "$@" >"$prefix.list.$$" || { rc=$?; cat "$prefix.list.$$"; rm -f "$prefix.list.$$"; exit $rc; }
        tr -d '\r' <"$prefix.list.$$"
        rm -f "$prefix.list.$$"
        exit 0
    fi
done
exec "$wine" "$@"
