#!/usr/bin/env bash
# Installs whichever of cmake/packages.txt this Debian machine lacks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^#' "$here/packages.txt" | grep -v '^$')
# What an installed package provides counts as installed: a Node.js from outside Debian brings
# its own npm, and conflicts with Debian's.
mapfile -t provided < <(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' |
    sed -n 's/^ii *|//p' | tr ',' '\n' | sed 's/ *(.*//; s/^ *//' | grep -v '^$' | sort -u)
missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        printf '%s\n' "${provided[@]}" | grep -qxF "$package" ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "missing packages: ${missing[*]}" >&2
        echo "Installing them needs root: run 'apt-get install ${missing[*]}' as root," \
             "or install sudo." >&2
        exit 1
    fi
    sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
