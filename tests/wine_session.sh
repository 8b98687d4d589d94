#!/bin/sh
# One wine prefix and one persistent wineserver for a whole test run: every
# call of the .exe then costs about 0.15 s instead of a server start of 2 s.
#   wine_session.sh start|stop     (WINEPREFIX names the prefix)
set -eu
case "$1" in
start)
    mkdir -p "$WINEPREFIX"
    # Both leave processes behind; they must not hold the test's output open.
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot --init </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k || true
    ;;
esac
