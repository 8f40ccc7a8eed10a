#!/usr/bin/env bash
# Writes projects of 2 M and 20 M points with quelmar-writer and runs the visit benchmark on each.
# Usage: bench/storage/run.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
build=${1:-build/release}
work=${2:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
for points in 2000000 20000000; do
    "$build/tools/quelmar-writer/quelmar-writer" generate "$work/p$points/Bench.qlm" --points "$points" >/dev/null
    "$build/bench/storage/storage_visit_bench" "$work/p$points/Bench.qlm" 3
done
