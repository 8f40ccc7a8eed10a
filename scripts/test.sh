#!/usr/bin/env bash
# Sets everything up and runs every test: the release build and the sanitizer build, the check
# that paths are made from UTF-8 text only (scripts/path-check.sh), the tests of
# the threaded modules under the thread sanitizer, then the Windows step (a cross build whose tests
# run under Wine, scripts/windows.sh).
# SELVOX_WINDOWS_TESTS=0 leaves the Windows step out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check.sh
scripts/setup.sh release asan
bash scripts/path-check.sh build/release
ctest --preset release
ctest --preset asan
bash scripts/tsan.sh
if [ "${SELVOX_WINDOWS_TESTS:-1}" != 0 ]; then
    bash scripts/windows.sh
fi
