#!/usr/bin/env bash
# The Windows step of the test command: installs the cross compiler and Wine (only what is
# missing), builds the win64 preset, runs its tests under Wine in a fresh, headless prefix made for
# this run in a temporary folder and removed afterwards, and checks that the Windows bridge leaves
# the same package as the Linux one (scripts/windows-same-output.sh; it builds the three Linux
# programs it needs when the release build lacks them).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(mingw-w64 wine64 wine)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

step=$SECONDS
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j 2
echo "Windows build: $((SECONDS - step)) s"

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/selvox-wine-XXXXXX")"
export WINEPREFIX WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The prefix's first start creates the Windows folders and registry; it takes a while, and no test
# should pay for it within its own time limit.
echo "Preparing the Wine prefix $WINEPREFIX"
start=$SECONDS
wineboot --init >/dev/null 2>&1
wineserver --wait
echo "Wine prefix ready after $((SECONDS - start)) s"

# A wineserver that stays up for the whole run spares every test program its start.
wineserver --persistent >/dev/null 2>&1
step=$SECONDS
ctest --preset win64
echo "Windows tests under Wine: $((SECONDS - step)) s"

step=$SECONDS
if [ ! -d build/release ]; then
    cmake --preset release >/dev/null
fi
bash scripts/windows-same-output.sh
echo "Same output as Linux: $((SECONDS - step)) s"
