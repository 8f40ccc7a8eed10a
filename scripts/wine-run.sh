#!/usr/bin/env bash
# Runs a Windows program under Wine for CMake and CTest (the cross build's emulator), headless,
# in the prefix scripts/windows.sh prepared for this run.
set -uo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine-run.sh: WINEPREFIX is not set; run the Windows tests through scripts/windows.sh" >&2
    exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY
# Wine's own helper processes (services, the device manager) may start with this program and
# outlive it. They must not inherit the caller's pipes, or CTest would wait for them: the program's
# output goes through files instead.
capture="$(mktemp -d "${TMPDIR:-/tmp}/selvox-wine-run-XXXXXX")"
trap 'rm -rf "$capture"' EXIT
wine "$@" >"$capture/out" 2>"$capture/err" </dev/null
code=$?
cat "$capture/out"
cat "$capture/err" >&2
exit "$code"
