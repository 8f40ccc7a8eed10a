#!/usr/bin/env bash
# The Linux build and the Windows build (under Wine, in the prefix scripts/windows.sh prepared)
# must do the same work to the same bytes:
#
# 1. Native transfers. Each side's simulator serves the same Quelmar project (one that the project
#    writer made, in a folder whose name is not ASCII) and reads it itself; each bridge writes its
#    package into a folder whose name is not ASCII either. The display colours are not neutral
#    (brightness, contrast, gamma), the project has a transform, crops and paint edits. The clouds
#    must be equal byte for byte; a colour byte may differ by one where the two C libraries' power
#    functions round a gamma differently, nothing else may. The manifests must be equal apart from
#    "pid" and the project's path (each side names its own).
# 2. On Windows, a second transfer reuses every layer from the transfer cache as a hard link of the
#    first package's file, and a refresh (--previous) transfers the first package's layers again.
# 3. E57 transfers: the Windows simulator exports from the project itself; the packages must be
#    equal byte for byte (manifests as above), or read to the same points.
# 4. point-dump reads every E57 and LAS/LAZ fixture to the same output (coordinates that a reader
#    computes with sin and cos to the last bits of the two C libraries), and --normalize-e57 of
#    every generated E57 fixture, taken as millimetres, writes files of the same size that read to
#    the same points (each file has GUIDs of its own).
set -Eeuo pipefail
cd "$(dirname "$0")/.."
linux=build/release
windows=build/win64
fixtures=../shared/fixtures
if [ -z "${WINEPREFIX:-}" ]; then
    echo "windows-same-output.sh: WINEPREFIX is not set; run it through scripts/windows.sh" >&2
    exit 2
fi
cmake --build "$linux" --target selvox_archicad_bridge selvox-sim quelmar-writer point-dump >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/selvox-same-output-XXXXXX")"
sims=()
cleanup() {
    for pid in "${sims[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a simulator in the background and waits for its session file.
start_sim() { # sessions-folder command...
    local sessions="$1"
    shift
    "$@" >"$work/sim-$RANDOM.log" 2>&1 &
    sims+=("$!")
    for _ in $(seq 600); do
        compgen -G "$sessions/*.json" >/dev/null && return 0
        sleep 0.1
    done
    echo "no session file in $sessions" >&2
    return 1
}
# A Wine prefix maps drive Z: to the root of the file system. The Windows name is made here
# rather than by winepath, a Wine process that has been seen to fail without a word on a loaded
# machine.
win() {
    local path
    path=$(realpath -m "$1")
    printf 'Z:%s\n' "${path//\//\\}"
}
trap 'echo "windows-same-output.sh: line $LINENO failed" >&2' ERR
wine_run() { bash scripts/wine-run.sh "$@"; }

projects="$work/Projekty Žluťoučký kůň"
mkdir -p "$projects"
"$linux/tools/quelmar-writer/quelmar-writer" demo "$projects/Site.qmp" --points 3000 --json "$work/project.json" \
    >/dev/null 2>&1

# The scenario both simulators serve: the first two layers visible, colours as Selvox shows them
# with non-neutral display settings. The Windows one names the project by its Windows path.
python3 - "$work" "$(win "$projects/Site.qmp")" <<'EOF'
import json, sys
work, windows_project = sys.argv[1], sys.argv[2]
project = json.load(open(f"{work}/project.json"))
layers = project["layers"]
for i, layer in enumerate(layers):
    layer["visible"] = i < 2
key = {"schema": 1, "color": 0, "brightness": 1.1, "contrast": 1.05, "gamma": 1.2, "invert": False,
       "uniform": [1.0, 0.745, 0.055, 1.0], "bounds": None}
state = {"busy": False, "project": project["project"], "layers": layers, "selected_layer_id": layers[0]["id"],
         "source_unit": "mm", "bridge_export_key": key, "meta": {"revision": 1}}
json.dump({"state": state}, open(f"{work}/linux-scenario.json", "w"))
state["project"] = windows_project
json.dump({"state": state}, open(f"{work}/windows-scenario.json", "w"), ensure_ascii=False)
EOF

export SELVOX_PIPE_DIR="$work/pipes"
packages="Balíčky řez"
mkdir -p "$SELVOX_PIPE_DIR" "$work/linux-appdata" "$work/windows-appdata" "$work/linux/$packages" "$work/windows/$packages"
LOCALAPPDATA="$work/linux-appdata" start_sim "$work/linux-sessions" "$linux/tools/selvox-sim/selvox-sim" \
    --session-dir "$work/linux-sessions" --scenario "$work/linux-scenario.json"
linux_bridge() { LOCALAPPDATA="$work/linux-appdata" "$linux/bin/selvox_archicad_bridge" --scope visible \
                     --session-dir "$work/linux-sessions" "$@" >/dev/null; }
linux_bridge --output "$work/linux/$packages/Site-1"
linux_bridge --output "$work/linux/$packages/Site-e57" --format e57

export LOCALAPPDATA
LOCALAPPDATA="$(win "$work/windows-appdata")"
start_sim "$work/windows-sessions" wine "$windows/tools/selvox-sim/selvox-sim.exe" \
    --session-dir "$(win "$work/windows-sessions")" --scenario "$(win "$work/windows-scenario.json")"
windows_bridge() { wine_run "$windows/bin/selvox_archicad_bridge.exe" --scope visible \
                       --session-dir "$(win "$work/windows-sessions")" "$@" >/dev/null; }
for revision in Site-1 Site-2; do
    windows_bridge --output "$(win "$work/windows/$packages/$revision")"
done
windows_bridge --output "$(win "$work/windows/$packages/Site-3")" \
    --previous "$(win "$work/windows/$packages/Site-1/bridge.svxbridge")"
windows_bridge --output "$(win "$work/windows/$packages/Site-e57")" --format e57

python3 - "$work" "$packages" "$linux/bin/point-dump" <<'EOF'
import json, os, re, subprocess, sys
work, packages, point_dump = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []

def folder(side, revision):
    return f"{work}/{side}/{packages}/{revision}"

def manifest_text(side, revision):
    raw = open(f"{folder(side, revision)}/bridge.svxbridge", "rb").read()
    manifest = json.loads(raw)
    sessions = [n for n in os.listdir(f"{work}/{side}-sessions") if n.endswith(".json")]
    if sessions != [f"{manifest['pid']}.json"]:
        failures.append(f"{side} {revision}: the manifest names pid {manifest['pid']}, the simulator's session files are {sessions}")
    text = re.sub(rb'"pid": *[0-9]+', b'"pid": PID', raw)
    return re.sub(rb'"project": *"(?:[^"\\]|\\.)*"', b'"project": PROJECT', text), manifest

def compare_clouds(name, a, b):
    """GSPC clouds byte by byte, a colour byte one apart allowed."""
    if len(a) != len(b):
        failures.append(f"{name}: {len(a)} bytes on Linux, {len(b)} on Windows")
        return 0
    differing = [i for i in range(len(a)) if a[i] != b[i]] if a != b else []
    if any(abs(a[i] - b[i]) > 1 for i in differing):
        failures.append(f"{name} differs beyond a rounding of the gamma at byte {differing[0]}")
    return len(differing)

def compare_e57(name, a, b):
    """E57 files byte by byte; where the colours differ (and with them the pages' checksums), the
    points as point-dump reads them: every value equal, a colour one apart allowed."""
    if open(a, "rb").read() == open(b, "rb").read():
        return 0
    if os.path.getsize(a) != os.path.getsize(b):
        failures.append(f"{name}: the E57 files differ in size")
        return 0
    dumps = [subprocess.run([point_dump, f], capture_output=True, text=True, check=True).stdout.splitlines()
             for f in (a, b)]
    if len(dumps[0]) != len(dumps[1]) or dumps[0][:2] != dumps[1][:2]:
        failures.append(f"{name}: the E57 files hold other points")
        return 0
    rounded = 0
    for line_a, line_b in zip(dumps[0][2:], dumps[1][2:]):
        va, vb = line_a.split(","), line_b.split(",")
        for column, (x, y) in enumerate(zip(va, vb)):
            if x != y and not (3 <= column <= 5 and abs(float(x) - float(y)) <= 1 / 255 + 1e-9):
                failures.append(f"{name}: point {line_a} / {line_b} differs beyond a rounding of the gamma")
                return rounded
            rounded += x != y
    return rounded

for revision in ("Site-1", "Site-e57"):
    texts = {}
    for side in ("linux", "windows"):
        texts[side], manifest = manifest_text(side, revision)
        if len(manifest["layers"]) != 2:
            failures.append(f"{side} {revision}: {len(manifest['layers'])} layers instead of 2")
    if texts["linux"] != texts["windows"]:
        failures.append(f"{revision}: the manifests differ beyond their pid and project path:\n"
                        + texts["linux"].decode("utf-8", "replace") + "\n" + texts["windows"].decode("utf-8", "replace"))
    names = {side: sorted(os.listdir(folder(side, revision))) for side in ("linux", "windows")}
    if names["linux"] != names["windows"]:
        failures.append(f"{revision}: the packages hold different files: {names['linux']} / {names['windows']}")
    rounded = 0
    for name in names["linux"]:
        if name == "bridge.svxbridge" or name not in names["windows"]:
            continue
        a, b = f"{folder('linux', revision)}/{name}", f"{folder('windows', revision)}/{name}"
        if name.endswith(".e57"):
            rounded += compare_e57(f"{revision}/{name}", a, b)
        else:
            rounded += compare_clouds(f"{revision}/{name}", open(a, "rb").read(), open(b, "rb").read())
    print(f"{revision}: the Linux and the Windows bridge left the same package ({', '.join(names['linux'])}; "
          f"{rounded} colour values one apart)")

# The second transfer reused every layer by a hard link; the refresh transferred the same layers.
first = json.load(open(f"{folder('windows', 'Site-1')}/bridge.svxbridge"))
for revision in ("Site-2", "Site-3"):
    manifest = json.load(open(f"{folder('windows', revision)}/bridge.svxbridge"))
    if [l["id"] for l in manifest["layers"]] != [l["id"] for l in first["layers"]]:
        failures.append(f"windows {revision}: other layers than the first transfer's")
    for layer in manifest["layers"]:
        a, b = f"{folder('windows', 'Site-1')}/{layer['file']}", f"{folder('windows', revision)}/{layer['file']}"
        if not os.path.samefile(a, b):
            failures.append(f"windows {revision}/{layer['file']}: not a hard link of the cached cloud")
print("Windows: the second transfer and the refresh reused every cloud by a hard link")
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
EOF

# The shared fixtures lie beside the repository: where they are absent, the rest is left out,
# except in CI (the variable CI is set), where their absence must not pass unnoticed.
if [ ! -d "$fixtures" ]; then
    if [ -n "${CI:-}" ]; then
        echo "fixtures not found at $fixtures, and CI is set" >&2
        exit 1
    fi
    echo "fixtures not found at $fixtures: point-dump and normalization not compared"
    exit 0
fi

# Every E57 and LAS/LAZ fixture reads to the same points on both sides. Where a reader computes
# coordinates with sin and cos (spherical E57 scans), the two C libraries may differ in the last
# bits: such values must agree to 1e-12 relative (1e-15 absolute); everything else exactly. An
# error message names the file as each side was given it.
cat >"$work/close.py" <<'EOF'
import math, sys
a, b = (open(f).read().splitlines() for f in sys.argv[1:3])
def close(x, y):
    if x == y:
        return True
    try:
        return math.isclose(float(x), float(y), rel_tol=1e-12, abs_tol=1e-15)
    except ValueError:
        return False
def same(la, lb):
    return la.count(",") == lb.count(",") and all(close(x, y) for x, y in zip(la.split(","), lb.split(",")))
if len(a) != len(b) or not all(same(la, lb) for la, lb in zip(a, b)):
    first = next((i for i, (la, lb) in enumerate(zip(a, b)) if not same(la, lb)), min(len(a), len(b)))
    shown = lambda lines: "\n    ".join(lines[first:first + 3]) or "(nothing)"
    sys.exit(f"point-dump reads {sys.argv[3]} differently on Windows: {len(a)} and {len(b)} lines; "
             f"from line {first + 1}, Linux:\n    {shown(a)}\nWindows:\n    {shown(b)}")
EOF
dump_to() { # output-file name-as-given command...
    local out=$1 name=$2 text
    shift 2
    text=$("$@" 2>&1) || true
    printf '%s\n' "${text//"$name"/FILE}" >"$out"
}
dumped=0
rounded=0
while IFS= read -r -d '' file; do
    dump_to "$work/dump-linux.csv" "$file" "$linux/bin/point-dump" "$file"
    windows_file=$(win "$file")
    dump_to "$work/dump-windows.csv" "$windows_file" wine_run "$windows/bin/point-dump.exe" "$windows_file"
    if ! cmp -s "$work/dump-linux.csv" "$work/dump-windows.csv"; then
        # Wine itself fails now and then (a process that does not start, a message of its own):
        # a difference is read once more before it counts, and the first reading is shown.
        if ! python3 "$work/close.py" "$work/dump-linux.csv" "$work/dump-windows.csv" "$file"; then
            dump_to "$work/dump-windows.csv" "$windows_file" wine_run "$windows/bin/point-dump.exe" "$windows_file"
            python3 "$work/close.py" "$work/dump-linux.csv" "$work/dump-windows.csv" "$file"
            echo "point-dump of $file under Wine: the first reading differed, the second did not"
        fi
        cmp -s "$work/dump-linux.csv" "$work/dump-windows.csv" || rounded=$((rounded + 1))
    fi
    dumped=$((dumped + 1))
done < <(find "$fixtures/e57" "$fixtures/las" -type f \( -iname '*.e57' -o -iname '*.las' -o -iname '*.laz' \) -print0 | sort -z)
echo "point-dump: $dumped E57 and LAS/LAZ fixtures read the same on both sides ($rounded of them with coordinates one rounding of sin or cos apart)"

# Normalization of E57 files to metres. Each written file has GUIDs of its own (two runs on one
# system differ there too), so the files must have the same size and read to the same points
# (for a source with spherical coordinates, to the last bits of sin and cos).
normalized=0
same=0
normalize_linux() {
    LOCALAPPDATA="$work/linux-appdata" "$linux/bin/selvox_archicad_bridge" --normalize-e57 "$1" 0.001 \
        "$work/linux/$2-m.e57" >"$work/normalize-linux.log" 2>&1
}
normalize_windows() {
    wine_run "$windows/bin/selvox_archicad_bridge.exe" --normalize-e57 "$(win "$1")" 0.001 \
        "$(win "$work/windows/$2-m.e57")" >"$work/normalize-windows.log" 2>&1
}
while IFS= read -r -d '' file; do
    name=$(basename "$file" .e57)
    normalize_linux "$file" "$name" || true
    normalize_windows "$file" "$name" || true
    # A side that wrote nothing where the other did runs once more, with its words shown: a Windows
    # program has been seen to fail once under Wine on a loaded machine and not again.
    for side in linux windows; do
        if [ ! -f "$work/$side/$name-m.e57" ] && { [ -f "$work/linux/$name-m.e57" ] || [ -f "$work/windows/$name-m.e57" ]; }; then
            echo "--normalize-e57 of $file: the $side side wrote no file; once more. It said:" >&2
            cat "$work/normalize-$side.log" >&2
            "normalize_$side" "$file" "$name" || cat "$work/normalize-$side.log" >&2
        fi
    done
    if [ -f "$work/linux/$name-m.e57" ] && [ -f "$work/windows/$name-m.e57" ]; then
        if cmp -s "$work/linux/$name-m.e57" "$work/windows/$name-m.e57"; then
            same=$((same + 1))
        else
            [ "$(stat -c %s "$work/linux/$name-m.e57")" = "$(stat -c %s "$work/windows/$name-m.e57")" ] ||
                { echo "--normalize-e57 of $file: the files differ in size" >&2; exit 1; }
            "$linux/bin/point-dump" "$work/linux/$name-m.e57" >"$work/dump-linux.csv" 2>&1 || true
            "$linux/bin/point-dump" "$work/windows/$name-m.e57" >"$work/dump-windows.csv" 2>&1 || true
            python3 "$work/close.py" "$work/dump-linux.csv" "$work/dump-windows.csv" "--normalize-e57 of $file"
        fi
        normalized=$((normalized + 1))
    elif [ -f "$work/linux/$name-m.e57" ] || [ -f "$work/windows/$name-m.e57" ]; then
        echo "--normalize-e57 of $file: only one side wrote a file" >&2
        exit 1
    fi
done < <(find "$fixtures/e57/generated" -type f -name '*.e57' -print0 | sort -z)
[ "$normalized" -gt 0 ] || { echo "--normalize-e57 wrote no file" >&2; exit 1; }
echo "--normalize-e57: $normalized files of the same size and points on both sides ($same of them equal byte for byte)"
