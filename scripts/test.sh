#!/usr/bin/env bash
# Sets everything up and runs every test: the Archicad adapter against Graphisoft's kit where
# there is one (scripts/archicad-kit-check.sh), the release build and the sanitizer build, the check
# that paths are made from UTF-8 text only (scripts/path-check.sh), then the Windows step (a cross
# build whose tests run under Wine, scripts/windows.sh). Each phase says how long it took.
# SELVOX_WINDOWS_TESTS=0 leaves the Windows step out; SELVOX_TSAN_TESTS=1 adds the tests of the
# threaded modules under the thread sanitizer (scripts/tsan.sh, about ten minutes more).
set -euo pipefail
cd "$(dirname "$0")/.."
phase() { # name command...
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "== $name: $((SECONDS - start)) s"
}
phase "source checks" bash scripts/check.sh
phase "Archicad kit check" bash scripts/archicad-kit-check.sh
phase "release and asan builds" scripts/setup.sh release asan
phase "path check" bash scripts/path-check.sh build/release
phase "release tests" ctest --preset release
phase "asan tests" ctest --preset asan
if [ "${SELVOX_TSAN_TESTS:-0}" != 0 ]; then
    phase "thread sanitizer" bash scripts/tsan.sh
fi
if [ "${SELVOX_WINDOWS_TESTS:-1}" != 0 ]; then
    phase "Windows step" bash scripts/windows.sh
fi
