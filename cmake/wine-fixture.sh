#!/bin/sh
# Test fixture around a ctest run under Wine:
#   wine-fixture.sh start|stop PREFIX WINE WINESERVER
# start: one persistent wineserver and Wine's helper processes, detached from
# ctest's pipes (else ctest waits for them after every test), with the prefix
# built on first use; stop: ends them.
set -eu
action=$1 prefix=$2 wine=$3 wineserver=$4

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe,winemenubuilder.exe,mscoree,mshtml=d"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

case "$action" in
start)
    mkdir -p "$prefix"
    (
        flock 9
        # A server left by the build (it lingers for a minute) is replaced by
        # one that stays until the fixture ends.
        rc=0
        "$wineserver" -p 9>&- </dev/null >/dev/null 2>&1 || rc=$?
        if [ "$rc" -eq 2 ]; then
            "$wineserver" -k 9>&- </dev/null >/dev/null 2>&1 || true
            "$wineserver" -w </dev/null >/dev/null 2>&1 || true
            "$wineserver" -p 9>&- </dev/null >/dev/null 2>&1
        fi
        "$wine" wineboot 9>&- </dev/null >/dev/null 2>&1
    ) 9>"$prefix.lock"
    echo "wineserver up for $prefix"
    ;;
stop)
    "$wineserver" -k 9>&- </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    echo "wineserver stopped for $prefix"
    ;;
*)
    echo "usage: $0 start|stop PREFIX WINE WINESERVER" >&2
    exit 2
    ;;
esac
