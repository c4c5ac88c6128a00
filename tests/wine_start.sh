#!/usr/bin/env bash
# Makes the Wine prefix once and keeps one wineserver alive for every case that follows. Wine's
# helpers keep the standard handles they inherit, so none of them gets this script's.
set -euo pipefail
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
