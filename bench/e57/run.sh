#!/usr/bin/env bash
# Whole-process E57 figures on 2 M, 5 M and 20 M points, each beside the libE57Format peer run on
# the same input in the same run: --normalize-e57 of a binary PLY beside `e57write` of that PLY,
# then reading our result into a counting sink with every checksum verified beside `e57count` of
# it. Ours and the peer's runs alternate, ROUNDS times each (3 unless set), so that a change in the
# machine's load falls on both; each line gives the median wall time of each side and the median
# of the paired ratios (peer / ours, above 1 where we are faster), the same for the CPU time (user
# + system, the figure a machine shared with other work moves least), and our peak memory, with
# the load average beside them. Without the peers (PEERS, else ../shared/peers beside the checkout) only
# our figures are printed.
# Usage: bench/e57/run.sh [BUILD_DIR] [WORK_DIR]
# The run writes into a folder of its own (inside WORK_DIR when given) and removes only that.
set -euo pipefail
build=${1:-build/release}
peers=${PEERS:-$(dirname "$0")/../../../shared/peers}
rounds=${ROUNDS:-3}
# shellcheck source=../work_folder.sh
source "$(dirname "$0")/../work_folder.sh"
bench_work_folder "${2:-}"

# timed OUTPUT COMMAND...: runs the command once, after removing its output (none when "-"), which
# no writer here overwrites, and appends "wall_seconds cpu_seconds peak_kib" to $work/times.
timed() {
    local output=$1
    shift
    [ "$output" = - ] || rm -f -- "$output"
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$work/time" "$@" >/dev/null
    end=$(date +%s%N)
    read -r kilobytes user system <"$work/time"
    awk -v ns=$((end - start)) -v k="$kilobytes" -v u="$user" -v y="$system" \
        'BEGIN { printf "%.4f %.2f %d\n", ns / 1e9, u + y, k }' >>"$work/times"
}

# compare NAME POINTS OURS_TIMES PEER_TIMES PEER_NAME: one line of medians from two time lists.
compare() {
    awk -v name="$1" -v n="$2" -v peer="$5" -v ours_file="$3" -v peer_file="$4" '
        function median(a, k,    i, j, t) {
            for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
        }
        BEGIN {
            while ((getline line < ours_file) > 0) { split(line, f, " "); k++; w[k] = f[1]; c[k] = f[2]; m[k] = f[3] }
            while ((getline line < peer_file) > 0) { split(line, f, " "); p++; pw[p] = f[1]; pc[p] = f[2] }
            # The paired ratios first: median sorts the list it is given.
            for (i = 1; i <= p && p == k; i++) { r[i] = pw[i] / w[i]; rc[i] = c[i] > 0 ? pc[i] / c[i] : 0 }
            ours = median(w, k); cpu = median(c, k); peak = median(m, k)
            printf "%s %d points: %.3f s (%.1f M points/s), CPU %.2f s, peak %.1f MiB", name, n, ours, n / ours / 1e6, cpu, peak / 1024
            if (p == k)
                printf "; %s %.3f s: %.2fx (CPU %.2f s: %.2fx)", peer, median(pw, p), median(r, k), median(pc, p), median(rc, k)
            printf "\n"
        }'
}

# A peer runs when it is there and finds its shared libraries (libxerces-c).
runs() {
    [ -x "$1" ] && ! ldd "$1" 2>/dev/null | grep -q "not found"
}
have_peers=0
if runs "$peers/e57write" && runs "$peers/e57count"; then
    have_peers=1
fi
[ "$have_peers" = 1 ] || echo "(no peers at $peers, or they cannot run: our figures only)"

for points in ${POINTS:-2000000 5000000 20000000}; do
    "$build/bench/e57/e57_bench" ply "$points" "$work/in.ply"
    cat "$work/in.ply" >/dev/null # warm the page cache, so that the first run is not the disk's
    : >"$work/ours"
    : >"$work/peer"
    for _ in $(seq "$rounds"); do
        : >"$work/times"
        timed "$work/out.e57" "$build/bin/selvox_archicad_bridge" --normalize-e57 "$work/in.ply" 1 "$work/out.e57"
        cat "$work/times" >>"$work/ours"
        if [ "$have_peers" = 1 ]; then
            : >"$work/times"
            timed "$work/peer.e57" "$peers/e57write" "$work/in.ply" "$work/peer.e57"
            cat "$work/times" >>"$work/peer"
        fi
    done
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
    compare normalize "$points" "$work/ours" "$work/peer" e57write
    rm -f "$work/in.ply" "$work/peer.e57"
    : >"$work/ours"
    : >"$work/peer"
    for _ in $(seq "$rounds"); do
        : >"$work/times"
        timed - "$build/bench/e57/e57_bench" count "$work/out.e57"
        cat "$work/times" >>"$work/ours"
        if [ "$have_peers" = 1 ]; then
            : >"$work/times"
            timed - "$peers/e57count" "$work/out.e57"
            cat "$work/times" >>"$work/peer"
        fi
    done
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
    compare "read (whole process)" "$points" "$work/ours" "$work/peer" e57count
    rm -f "$work/out.e57"
done
