#!/usr/bin/env bash
# Builds the tests of the modules that decode on a second thread (project storage's chunk walk,
# the LAZ read-ahead, the normalization's reading thread and the page move's read-ahead) with the
# thread sanitizer and runs them. The rest of the tree has no threads of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(storage_tests laz_tests e57out_tests)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}"
ctest --preset tsan -L threads
