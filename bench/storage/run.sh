#!/usr/bin/env bash
# Writes projects of 2 M and 20 M points (POINTS when given) with quelmar-writer and runs the
# visit benchmark on each.
# Usage: bench/storage/run.sh [BUILD_DIR] [WORK_DIR]
# The run writes into a folder of its own (inside WORK_DIR when given) and removes only that.
set -euo pipefail
build=${1:-build/release}
# shellcheck source=../work_folder.sh
source "$(dirname "$0")/../work_folder.sh"
bench_work_folder "${2:-}"
for points in ${POINTS:-2000000 20000000}; do
    "$build/tools/quelmar-writer/quelmar-writer" generate "$work/p$points/Bench.qlm" --points "$points" >/dev/null
    "$build/bench/storage/storage_visit_bench" "$work/p$points/Bench.qlm" 3
done
