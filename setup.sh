#!/usr/bin/env bash
# Installs what is missing, builds and installs provctl, then registers a demonstration provider
# in the machine's default store and lists every registered provider.
set -euo pipefail
cd "$(dirname "$0")"
cmake/install-packages.sh
cmake --preset release
cmake --build --preset release
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" cmake --install build/release
"${sudo[@]}" provctl -register "Demo KSP" demo_ksp.dll "Demo KSP"
provctl -enum
