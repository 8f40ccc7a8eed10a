#!/usr/bin/env bash
# Sets everything up and runs every test: the release build, the sanitizer build, then the
# Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check.sh
scripts/setup.sh release asan
ctest --preset release
ctest --preset asan
bash scripts/windows.sh
