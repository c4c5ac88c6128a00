#!/usr/bin/env bash
# The launcher of Windows programs on Linux: Wine's 64-bit loader, quiet unless WINEDEBUG says.
export WINEDEBUG=${WINEDEBUG:--all}
exec /usr/lib/wine/wine64 "$@"
