#!/usr/bin/env bash
# Sets everything up and runs every test: the release build, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check.sh
scripts/setup.sh release asan
ctest --preset release
ctest --preset asan
