#!/usr/bin/env bash
# Whole-process E57 figures on 2 M, 5 M and 20 M points: --normalize-e57 of a binary PLY (page
# rewrite included), then reading the result into a counting sink with every checksum verified,
# each with its wall time, its CPU time (user + system; the rate a machine shared with other
# work still shows) and its peak memory.
# Usage: bench/e57/run.sh [BUILD_DIR] [WORK_DIR]
# The run writes into a folder of its own (inside WORK_DIR when given) and removes only that.
set -euo pipefail
build=${1:-build/release}
# shellcheck source=../work_folder.sh
source "$(dirname "$0")/../work_folder.sh"
bench_work_folder "${2:-}"
for points in ${POINTS:-2000000 5000000 20000000}; do
    "$build/bench/e57/e57_bench" ply "$points" "$work/in.ply"
    cat "$work/in.ply" >/dev/null # warm the page cache, so that the first run is not the disk's
    rm -f "$work/out.e57"
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" \
        "$build/bin/selvox_archicad_bridge" --normalize-e57 "$work/in.ply" 1 "$work/out.e57"
    read -r seconds kilobytes user system <"$work/time"
    awk -v n="$points" -v s="$seconds" -v k="$kilobytes" -v u="$user" -v y="$system" \
        'BEGIN { cpu = u + y; printf "normalize %d points: %.2f s (%.1f M points/s), CPU %.2f s (%.1f M points/s), peak %.1f MiB\n", n, s, n / s / 1e6, cpu, n / cpu / 1e6, k / 1024 }'
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$build/bench/e57/e57_bench" count "$work/out.e57"
    read -r seconds kilobytes user system <"$work/time"
    awk -v n="$points" -v s="$seconds" -v k="$kilobytes" -v u="$user" -v y="$system" \
        'BEGIN { cpu = u + y; printf "read %d points (whole process): %.2f s (%.1f M points/s), CPU %.2f s (%.1f M points/s), peak %.1f MiB\n", n, s, n / s / 1e6, cpu, n / cpu / 1e6, k / 1024 }'
    rm -f "$work/in.ply" "$work/out.e57"
done
