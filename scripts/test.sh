#!/usr/bin/env bash
# Sets everything up and runs every test: the release build and the sanitizer build. With
# SELVOX_WINDOWS_TESTS=1 it then also cross-builds for Windows and runs those tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check.sh
scripts/setup.sh release asan
ctest --preset release
ctest --preset asan
if [ "${SELVOX_WINDOWS_TESTS:-0}" = 1 ]; then
    bash scripts/windows.sh
fi
