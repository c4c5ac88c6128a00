#!/usr/bin/env bash
# Makes the Wine prefix once and keeps one wineserver alive for every case that follows. Wine's
# helpers keep the standard handles they inherit, so none of them gets this script's.
#
#   wine_start.sh SCRIPTED_BCRYPT_DLL
#
# The scripted bcrypt.dll goes where Windows keeps its own, the prefix's system folder: the only
# place provctl.exe loads it from. Runs given WINEDLLOVERRIDES=bcrypt=n take it there instead of
# Wine's built-in one.
set -euo pipefail
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
cp "$1" "$WINEPREFIX/drive_c/windows/system32/bcrypt.dll"
