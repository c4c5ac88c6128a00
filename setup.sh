#!/usr/bin/env bash
# Installs what is missing, builds and installs provctl, then registers a demonstration provider
# in the machine's default store and lists every registered provider.
#
#   ./setup.sh [--prefix DIR]               install (into /usr/local unless DIR is given)
#   ./setup.sh --uninstall [--prefix DIR]   remove what it installed, and the demonstration KSP;
#                                           with nothing to remove, it says so and exits 0
#
# DIR is an absolute path. CNG_STORE, where set, names the store to register in instead of the
# machine's. It builds as the account that owns the checkout, and only installs and registers as
# root (by sudo where it is not run as root), so that nothing in the checkout becomes root's.
set -euo pipefail
cd "$(dirname "$0")"
usage="usage: ./setup.sh [--uninstall] [--prefix DIR]"
misuse() {
    echo "setup.sh: $1; $usage" >&2
    exit 2
}
prefix=/usr/local
uninstall=
while [[ $# -gt 0 ]]; do
    case $1 in
        --prefix)
            [[ $# -ge 2 && -n $2 ]] || misuse "--prefix needs a folder"
            # A relative one would be taken from the checkout, and leave root's files in it.
            [[ $2 == /* ]] || misuse "--prefix takes an absolute path, not $2"
            prefix=$2; shift 2 ;;
        --uninstall) uninstall=1; shift ;;
        *) misuse "unknown option $1" ;;
    esac
done
demo="Demo KSP"
# The store the provider goes in: CNG_STORE's, or the machine's.
if [[ -n ${CNG_STORE:-} ]]; then
    store_words="the store $CNG_STORE"
else
    store_words="the machine's store under /var/lib/cng"
fi
# Where the list of installed files is kept: with them, so that it outlives the checkout.
record=$prefix/share/provctl/installed-files

# Root for what lands outside the checkout; the checkout's owner for everything inside it.
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        if [[ -n $uninstall ]]; then
            echo "setup.sh needs root: it removes provctl from $prefix and unregisters" \
                 "\"$demo\" from $store_words." >&2
        else
            echo "setup.sh needs root: it installs packages, installs provctl in $prefix and" \
                 "registers a provider in $store_words." >&2
        fi
        echo "Run it as root, or install sudo and give this account the right to use it." >&2
        echo "To build and test without root: ./test.sh" >&2
        exit 1
    fi
    as_root=(sudo)
fi
owner=$(stat -c %U .)
as_owner=()
if [[ $(id -u) -eq 0 && $owner != root ]]; then
    as_owner=(runuser -u "$owner" --)
fi
store_env=()
if [[ -n ${CNG_STORE:-} ]]; then
    store_env=(env "CNG_STORE=$CNG_STORE")
fi

if [[ -n $uninstall ]]; then
    # Run again after a removal, or where setup.sh never installed: the state asked for is there.
    if [[ ! -f $record ]]; then
        echo "Nothing to remove: setup.sh has installed nothing in $prefix ($record is not there)."
        exit 0
    fi
    if [[ -x $prefix/bin/provctl ]]; then
        status=0
        "${as_root[@]}" "${store_env[@]}" "$prefix/bin/provctl" -unregister "$demo" \
            >/dev/null 2>&1 || status=$?
        case $status in
            0) echo "Unregistered \"$demo\"." ;;
            3) echo "\"$demo\" was not registered." ;;
            *) echo "setup.sh: could not unregister \"$demo\" (exit status $status)" >&2 ;;
        esac
    fi
    mapfile -t files <"$record"
    "${as_root[@]}" rm -f -- "${files[@]}" "$record"
    "${as_root[@]}" rmdir --ignore-fail-on-non-empty -- "$(dirname "$record")"
    printf 'Removed %s\n' "${files[@]}"
    echo "The store and any other provider in it are left as they are."
    exit 0
fi

cmake/install-packages.sh
"${as_owner[@]}" cmake --preset release >/dev/null
# The build's lines are shown only when it fails: its progress and the static link's warning
# about dlopen (CONTRIBUTING.md says why it is harmless) ask nothing of whoever runs this.
echo "Building provctl in build/release ..."
if ! built=$("${as_owner[@]}" cmake --build --preset release 2>&1); then
    printf '%s\n' "$built" >&2
    echo "setup.sh: building provctl failed" >&2
    exit 1
fi
# cmake --install writes its list of what it installed into the build folder; made as root, that
# file would be root's, and the owner's next install would fail on it. It is kept with the
# installed files instead, and the build folder keeps none.
# What is installed is for every account to run and read, and the record for any later
# --uninstall to find, whatever the umask of whoever runs this: the folders made are 0755, the
# record 0644 (sudo keeps a umask it is given).
(umask 022 && "${as_root[@]}" cmake --install build/release --prefix "$prefix" >/dev/null)
mapfile -t files <build/release/install_manifest.txt
"${as_root[@]}" rm -f build/release/install_manifest.txt
(umask 022 && "${as_root[@]}" mkdir -p "$(dirname "$record")")
printf '%s\n' "${files[@]}" | (umask 022 && "${as_root[@]}" tee "$record" >/dev/null)

# A provider registered before is a success with the two collisions reported; say it in words.
status=0
errors=$("${as_root[@]}" "${store_env[@]}" "$prefix/bin/provctl" -register "$demo" demo_ksp.dll \
         "$demo" 2>&1 >/dev/null) || status=$?
if [[ $status -ne 0 ]]; then
    echo "$errors" >&2
    echo "setup.sh: registering \"$demo\" failed (exit status $status)" >&2
    exit 1
fi
if [[ -n $errors ]]; then
    registered="\"$demo\" was registered already; it is left as it was."
else
    registered="Registered \"$demo\"."
fi
store=${CNG_STORE:-$(sed -n 's/^CNG_DEFAULT_STORE:STRING=//p' build/release/CMakeCache.txt)}
echo "Registered providers:"
"${store_env[@]}" "$prefix/bin/provctl" -enum
echo
echo "Installed as root:"
printf '  %s\n' "${files[@]}"
echo "$registered The store: $store"
# The line to run as it is printed: with the store this run used, or it would unregister from
# the machine's.
command="./setup.sh --uninstall"
[[ $prefix == /usr/local ]] || command+=" --prefix $(printf '%q' "$prefix")"
[[ -z ${CNG_STORE:-} ]] || command="CNG_STORE=$(printf '%q' "$CNG_STORE") $command"
echo "To remove provctl and the demonstration KSP: $command"
