#!/usr/bin/env bash
# The Windows step of the test command: installs the cross compiler and Wine (only what is
# missing), builds SQLite, zstd, expat, libpng and zlib for Windows from Debian's source packages
# (scripts/windows-deps.sh, once), builds the win64 preset with all of them, runs its tests under
# Wine in a fresh, headless prefix made for this run in a temporary folder and removed afterwards,
# installs the shipped archive into a folder whose name has spaces and letters beyond ASCII and
# runs the add-on from there, and checks that the Windows programs do the same work as the Linux
# ones (scripts/windows-same-output.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

install_missing_packages --no-install-recommends mingw-w64 wine64 wine
# Wine turns this process's arguments and environment into Windows text through the locale.
export LC_ALL=C.UTF-8

step=$SECONDS
bash scripts/windows-deps.sh
echo "Windows libraries: $((SECONDS - step)) s"

step=$SECONDS
cmake --preset win64 >/dev/null
# The Windows build is the whole product: a configuration that lacks a library must not pass.
for feature in SELVOX_STORAGE_BUILT SELVOX_E57_READING SELVOX_PNG; do
    if ! grep -qE "^$feature:[A-Z]+=(ON|TRUE|1)$" build/win64/CMakeCache.txt; then
        echo "The win64 build lacks $feature: see scripts/windows-deps.sh" >&2
        exit 1
    fi
done
cmake --build --preset win64 -j 2
echo "Windows build: $((SECONDS - step)) s"

# What is shipped needs no DLL beyond those of Windows itself.
for program in build/win64/bin/SelvoxBridge23Module.dll build/win64/bin/selvox_archicad_bridge.exe; do
    foreign=$(x86_64-w64-mingw32-objdump -p "$program" | sed -nE 's/^\s*DLL Name: (.*)$/\1/p' | tr 'A-Z' 'a-z' |
              grep -vxE 'kernel32\.dll|user32\.dll|advapi32\.dll|bcrypt\.dll|ole32\.dll|shell32\.dll|msvcrt\.dll|ws2_32\.dll|api-ms-win-.*' || true)
    if [ -n "$foreign" ]; then
        echo "$program needs DLLs that Windows does not have: $foreign" >&2
        exit 1
    fi
done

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
# A test that fails runs once more before the step fails: a test program has been seen asleep
# under Wine on a loaded machine. CTest prints every repeat, so a test that needs one shows.
ctest --preset win64 --repeat until-pass:2
echo "Windows tests under Wine: $((SECONDS - step)) s"

# The shipped archive, unpacked where a user could put it, runs the add-on's insert: the module
# finds the bridge program beside it.
step=$SECONDS
installed="$WINEPREFIX/drive_c/Program Files/Selvox Bridge Žluťoučký kůň"
mkdir -p "$installed"
(cd "$installed" && cmake -E tar xf "$OLDPWD/build/win64/SelvoxBridge23-win64.zip")
# Archicad offers every .apx it finds as one of its own add-ons; the only one for it is the
# adapter, built with its kit, which the archive cannot hold.
offered=$(find "$installed" -iname '*.apx')
if [ -n "$offered" ]; then
    echo "The archive holds a module that Archicad would load as its own add-on: $offered" >&2
    exit 1
fi
SELVOX_TEST_ADDON_MODULE="C:\\Program Files\\Selvox Bridge Žluťoučký kůň\\SelvoxBridge23\\SelvoxBridge23Module.dll" \
    ctest --preset win64 -R '^TransferCommands\.(VisibleLayersArePlacedAsOneLinkedObject|TheSelectedLayerIsPlacedAtItsOwnAnchor)$' \
    --no-tests=error
echo "The installed archive under Wine: $((SECONDS - step)) s"

step=$SECONDS
if [ ! -d build/release ]; then
    cmake --preset release >/dev/null
fi
bash scripts/windows-same-output.sh
echo "Same output as Linux: $((SECONDS - step)) s"
