#!/usr/bin/env bash
# Runs each whole-process benchmark (bench/*/run.sh) against a build folder of stand-ins: each
# stand-in creates the files it is asked to write and then fails (or succeeds, when STAND_IN_EXIT
# says so). Whatever way a run ends, it must leave a work folder the user named as it was, with
# what it held before and nothing the run wrote, and leave nothing in the temporary folder.
# Usage: work_folder_test.sh BENCH_DIR
set -uo pipefail
bench=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ROOT=$root
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

build=$root/build
for program in bench/e57/e57_bench bench/import/import_bench bin/selvox_archicad_bridge \
               tools/quelmar-writer/quelmar-writer bench/storage/storage_visit_bench; do
    mkdir -p "$build/$(dirname "$program")"
    cat >"$build/$program" <<'STAND_IN'
#!/usr/bin/env bash
for argument in "$@"; do
    case "$argument" in
        "$ROOT"/*) mkdir -p "$(dirname "$argument")" && echo written >"$argument" ;;
    esac
done
exit "${STAND_IN_EXIT:-1}"
STAND_IN
    chmod +x "$build/$program"
done

# The folder's entries, one a line, sorted; empty for a folder that does not exist.
listing() {
    [ -d "$1" ] && (cd "$1" && find . -mindepth 1 | LC_ALL=C sort)
}

# Each script, first with a folder the user named that holds other work.
for script in "$bench"/*/run.sh; do
    for code in 1 0; do
        name="$(basename "$(dirname "$script")") with stand-ins exiting $code"
        # A run that fails on its first program must not make more than it needs; one that
        # succeeds is tried where its stand-ins can stand in for a whole run.
        if [ "$code" = 0 ] && [ "$script" != "$bench/storage/run.sh" ]; then
            continue
        fi
        user=$root/user
        rm -rf "$user" "$root/tmp"
        mkdir -p "$user/kept/deeper" "$root/tmp"
        echo mine >"$user/notes.txt"
        echo mine >"$user/kept/deeper/scan.las"
        before=$(listing "$user")
        STAND_IN_EXIT=$code TMPDIR=$root/tmp POINTS=10 bash "$script" "$build" "$user" >/dev/null 2>&1
        status=$?
        if [ "$code" = 0 ] && [ "$status" != 0 ]; then
            fail "$name: the run failed ($status)"
        fi
        [ "$(listing "$user")" = "$before" ] ||
            fail "$name: the named folder changed: $(listing "$user" | tr '\n' ' ')"
        [ "$(cat "$user/notes.txt" 2>/dev/null)" = mine ] || fail "$name: the user's file is gone"
        [ -z "$(listing "$root/tmp")" ] || fail "$name: left in the temporary folder: $(listing "$root/tmp")"

        # Without a named folder, the run's own folder in the temporary folder goes.
        STAND_IN_EXIT=$code TMPDIR=$root/tmp POINTS=10 bash "$script" "$build" >/dev/null 2>&1
        [ -z "$(listing "$root/tmp")" ] ||
            fail "$name, no folder named: left in the temporary folder: $(listing "$root/tmp")"

        # A named folder that did not exist is made for the run and goes with it.
        rm -rf "$root/new"
        STAND_IN_EXIT=$code TMPDIR=$root/tmp POINTS=10 bash "$script" "$build" "$root/new/work" >/dev/null 2>&1
        [ ! -e "$root/new/work" ] || fail "$name: the folder made for the run stayed: $(listing "$root/new/work")"
    done
done

if [ "$failures" != 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "bench scripts keep the folders they did not make"
