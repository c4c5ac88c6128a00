#!/usr/bin/env bash
# Installs what is missing, builds and installs provctl, then registers a demonstration provider
# in the machine's default store and lists every registered provider.
set -euo pipefail
cd "$(dirname "$0")"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "setup.sh needs root: it installs packages, installs provctl in /usr/local and" \
             "registers a provider in the machine's store under /var/lib/cng." >&2
        echo "Run it as root, or install sudo and give this account the right to use it." >&2
        echo "To build and test without root: ./test.sh" >&2
        exit 1
    fi
    sudo=(sudo)
fi
cmake/install-packages.sh
cmake --preset release
cmake --build --preset release
"${sudo[@]}" cmake --install build/release
"${sudo[@]}" provctl -register "Demo KSP" demo_ksp.dll "Demo KSP"
provctl -enum
