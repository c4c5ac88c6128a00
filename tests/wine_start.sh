#!/usr/bin/env bash
# Makes the Wine prefix once and keeps one wineserver alive for every case that follows. Wine's
# helpers keep the standard handles they inherit, so none of them gets this script's; what Wine
# says is kept in a file and shown where it fails, so a Wine that cannot start says why.
#
#   wine_start.sh SCRIPTED_BCRYPT_DLL
#
# The scripted bcrypt.dll goes where Windows keeps its own, the prefix's system folder: the only
# place provctl.exe loads it from. Runs given WINEDLLOVERRIDES=bcrypt=n take it there instead of
# Wine's built-in one. Wine's server and temporary files go in TMPDIR, given the build's own.
set -euo pipefail
launcher=$(dirname "$0")/../cmake/wine.sh
mkdir -p "$WINEPREFIX" "${TMPDIR:-/tmp}"
said=$(mktemp "${TMPDIR:-/tmp}/wine-start.XXXXXX")
trap 'rm -f "$said"' EXIT
start() {
    if ! "$@" </dev/null >"$said" 2>&1; then
        echo "Wine did not start: $* failed:" >&2
        cat "$said" >&2
        exit 1
    fi
}
start /usr/lib/wine/wineserver64 -p
start "$launcher" wineboot --init
cp "$1" "$WINEPREFIX/drive_c/windows/system32/bcrypt.dll"
