#!/usr/bin/env bash
# Whole-process figures of importing point files: for a LAS of POINTS points (20 million unless
# given), a binary PLY and an E57 file of the same points and the 1 M-point LAZ files of the
# shared fixtures, the reader alone and the import into a package (whole, at 2 cm spacing and to a
# budget of 5 million points), each with its wall time, CPU time, rate and peak memory, and the
# import's rate as a share of the reader's.
# Usage: bench/import/run.sh [BUILD_DIR] [WORK_DIR]
# The run writes into a folder of its own (inside WORK_DIR when given) and removes only that.
set -euo pipefail
build=${1:-build/release}
# shellcheck source=../work_folder.sh
source "$(dirname "$0")/../work_folder.sh"
bench_work_folder "${2:-}"
points=${POINTS:-20000000}
fixtures=${FIXTURES:-$(dirname "$0")/../../../shared/fixtures/las/bench}

"$build/bench/import/import_bench" las "$points" "$work/site.las"
"$build/bench/import/import_bench" ply "$points" "$work/site.ply"
# The same points as a scanner's E57 export: one coloured scan with its cartesianBounds.
"$build/bin/selvox_archicad_bridge" --normalize-e57 "$work/site.las" 1 "$work/site.e57" >/dev/null
inputs=("$work/site.las" "$work/site.ply" "$work/site.e57")
for laz in "$fixtures"/*.laz; do
    [ -f "$laz" ] && inputs+=("$(realpath "$laz")")
done

# Runs a command once to warm the page cache, then three times, and prints the fastest run's
# wall and CPU seconds and its peak memory in KiB. Each run starts without the package and the
# transfer cache, so that an import never reuses an earlier one's clouds.
measure() {
    rm -rf "$work/out" "$work/.selvox-bridge-cache"
    "$@" >/dev/null 2>&1
    local best=""
    for _ in 1 2 3; do
        rm -rf "$work/out" "$work/.selvox-bridge-cache"
        /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
        read -r seconds user system kilobytes <"$work/time"
        if [ -z "$best" ] || awk -v a="$seconds" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
            best="$seconds $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }') $kilobytes"
        fi
    done
    echo "$best"
}

for input in "${inputs[@]}"; do
    count=$("$build/bench/import/import_bench" read "$input" | cut -d' ' -f1)
    read -r reader_s reader_cpu reader_kb < <(measure "$build/bench/import/import_bench" read "$input")
    printf '%s, %d points: reader alone %.2f s (%.1f M points/s), CPU %.2f s, peak %.0f MiB\n' \
        "$(basename "$input")" "$count" "$reader_s" "$(awk -v n="$count" -v s="$reader_s" 'BEGIN { print n / s / 1e6 }')" \
        "$reader_cpu" "$(awk -v k="$reader_kb" 'BEGIN { print k / 1024 }')"
    for thinning in "" "--spacing 0.02" "--max-points 5000000"; do
        # shellcheck disable=SC2086 # the thinning options are words
        read -r import_s import_cpu import_kb < <(measure "$build/bin/selvox_archicad_bridge" --import-files \
            --output "$work/out" $thinning "$input")
        rm -rf "$work/out" "$work/.selvox-bridge-cache"
        "$build/bin/selvox_archicad_bridge" --import-files --output "$work/out" $thinning "$input" >/dev/null
        kept=$(python3 -c 'import json, sys; print(sum(l["count"] for l in json.load(open(sys.argv[1]))["layers"]))' \
            "$work/out/bridge.svxbridge")
        rm -rf "$work/out" "$work/.selvox-bridge-cache"
        awk -v name="${thinning:-whole}" -v n="$count" -v k="$kept" -v s="$import_s" -v c="$import_cpu" \
            -v m="$import_kb" -v r="$reader_s" -v rm="$reader_kb" 'BEGIN {
                printf "  import %-20s %9d kept: %.2f s (%.1f M points/s, %.0f%% of the reader'\''s rate), CPU %.2f s, peak %.0f MiB (%.1f bytes per kept point over the reader'\''s)\n",
                    name, k, s, n / s / 1e6, 100 * r / s, c, m / 1024, (m - rm) * 1024 / k }'
    done
done
