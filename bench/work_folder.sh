# Sourced by the whole-process benchmarks (bench/*/run.sh): the folder a run writes its inputs and
# outputs to, and its removal when the script exits, however it exits.
#
# A run always writes into a folder it made itself and removes only that. The second argument of a
# run names where that folder goes (a disk with room for 20 M point files, say); the folder named
# there may hold other work and is never removed, only emptied of what the run put in it. A folder
# named there that did not exist is removed again when nothing else went into it meanwhile.

# bench_work_folder [PARENT]: sets `work` to the run's own folder, inside PARENT or else in the
# system's temporary folder.
bench_work_folder() {
    local parent=${1:-}
    bench_made_parent=""
    if [ -z "$parent" ]; then
        work=$(mktemp -d)
    else
        if [ ! -e "$parent" ]; then
            mkdir -p -- "$parent"
            bench_made_parent=$parent
        fi
        work=$(mktemp -d "$parent/selvox-bench.XXXXXX")
    fi
    trap bench_remove_work_folder EXIT
}

bench_remove_work_folder() {
    rm -rf -- "$work"
    if [ -n "$bench_made_parent" ]; then
        rmdir -- "$bench_made_parent" 2>/dev/null || true
    fi
}
