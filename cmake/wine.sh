#!/usr/bin/env bash
# The launcher of Windows programs on Linux: Wine's 64-bit loader.
# Wine's menu builder stays off: it would write menus, desktop entries and file associations into
# the account's home for every program a prefix installs. Wine's own debugging output is off
# unless WINEDEBUG says, all but its errors: those come only where Wine itself fails (a prefix it
# cannot open, a DLL it cannot load), and say so in Wine's words rather than leave a bare exit
# status that would read as the tool's.
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEDEBUG=${WINEDEBUG:--all,err+all}
exec /usr/lib/wine/wine64 "$@"
