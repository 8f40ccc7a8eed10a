#!/usr/bin/env bash
# Runs a Windows program under Wine for CMake and CTest (the cross build's emulator), headless,
# in the prefix scripts/windows.sh prepared for this run.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine-run.sh: WINEPREFIX is not set; run the Windows tests through scripts/windows.sh" >&2
    exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
