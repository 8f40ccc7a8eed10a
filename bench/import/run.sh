#!/usr/bin/env bash
# Whole-process figures of importing point files: for a LAS of POINTS points (20 million unless
# given), a binary PLY and an E57 file of the same points and the 1 M-point LAZ files of the
# shared fixtures, the reader alone and the import into a package (whole, at 2 cm spacing and to a
# budget of 5 million points), each with its wall time, CPU time, rate and peak memory, and the
# import's rate as a share of the reader's. Then the PLY thinned to 5 cm beside CloudCompare's
# spatial subsampling of it from its command line, when CloudCompare and xvfb-run are installed
# (the Debian packages cloudcompare and xvfb): both whole processes, and the thinning alone.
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

# Thinning to 5 cm beside its peer. CloudCompare runs once (it takes about a minute); it keeps a
# point at least the step from every other, where the import keeps one per 5 cm cube, so the two
# keep different counts. The load average stands beside the figures: on a busy machine the
# import's second thread (the thinning beside the reading) finds no free core.
ply=$work/site.ply
read -r thin_s thin_cpu thin_kb < <(measure "$build/bin/selvox_archicad_bridge" --import-files --output "$work/out" \
    --spacing 0.05 "$ply")
rm -rf "$work/out" "$work/.selvox-bridge-cache"
"$build/bin/selvox_archicad_bridge" --import-files --output "$work/out" --spacing 0.05 "$ply" >/dev/null
kept=$(python3 -c 'import json, sys; print(sum(l["count"] for l in json.load(open(sys.argv[1]))["layers"]))' \
    "$work/out/bridge.svxbridge")
rm -rf "$work/out" "$work/.selvox-bridge-cache"
printf 'site.ply to 5 cm: import %.2f s, CPU %.2f s, peak %.0f MiB, %d kept (%.1f bytes per kept point); load %s\n' \
    "$thin_s" "$thin_cpu" "$(awk -v k="$thin_kb" 'BEGIN { print k / 1024 }')" "$kept" \
    "$(awk -v k="$thin_kb" -v n="$kept" 'BEGIN { print k * 1024 / n }')" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "  thinning alone (points in memory): $("$build/bench/import/import_bench" thin "$ply" 0.05)"
if command -v CloudCompare >/dev/null && command -v xvfb-run >/dev/null; then
    mkdir -p "$work/peer"
    ln -s "$ply" "$work/peer/site.ply"
    (cd "$work/peer" && /usr/bin/time -f "%e %U %S %M" -o "$work/peer/time" \
        xvfb-run -a CloudCompare -SILENT -O site.ply -SS SPATIAL 0.05 -SAVE_CLOUDS >"$work/peer/log" 2>&1)
    read -r peer_s peer_user peer_system peer_kb <"$work/peer/time"
    peer_kept=$(sed -n 's/.*Result: \([0-9]*\) points.*/\1/p' "$work/peer/log")
    awk -v s="$peer_s" -v c="$(awk -v u="$peer_user" -v y="$peer_system" 'BEGIN { print u + y }')" -v m="$peer_kb" \
        -v n="${peer_kept:-0}" -v ts="$thin_s" -v tc="$thin_cpu" -v tm="$thin_kb" 'BEGIN {
            printf "  CloudCompare -SS SPATIAL 0.05: %.2f s, CPU %.2f s, peak %.0f MiB, %d kept; the import is %.1fx as fast (%.1fx in CPU time) in %.2f of its memory\n",
                s, c, m / 1024, n, s / ts, c / tc, tm / m }'
    rm -rf "$work/peer"
else
    echo "  CloudCompare or xvfb-run is not installed (apt-get install cloudcompare xvfb): no peer figure"
fi
