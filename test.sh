#!/usr/bin/env bash
# Builds and runs every test: the Linux build on the stand-in store, the same under the address
# and undefined-behaviour sanitizers, a minute of libFuzzer over the store and SQLite built from
# Debian's source, then the Windows build cross-compiled with MinGW-w64 and run under Wine.
set -euo pipefail
cd "$(dirname "$0")"
cmake --workflow --preset default
cmake --workflow --preset sanitize
cmake --workflow --preset fuzz
cmake --workflow --preset windows
