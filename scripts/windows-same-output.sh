#!/usr/bin/env bash
# The same E57 transfer of two layers made by the Linux build and by the Windows build (under
# Wine, in the prefix scripts/windows.sh prepared) must leave the same package behind.
#
# The Linux simulator exports the two layers of a sample project; the Windows build reads no
# projects, so its simulator is given the Linux exports to copy. The E57 files of both packages
# therefore come from the same export and must be equal byte for byte; what is compared for real
# is how each bridge places them and the manifest it writes. Of the manifest only "pid" differs
# legitimately (each run has a simulator process of its own); it is compared after checking that
# each names its own simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=build/release
windows=build/win64
if [ -z "${WINEPREFIX:-}" ]; then
    echo "windows-same-output.sh: WINEPREFIX is not set; run it through scripts/windows.sh" >&2
    exit 2
fi
cmake --build "$linux" --target selvox_archicad_bridge selvox-sim quelmar-writer >/dev/null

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
    "$@" >"$work/sim-$#-$RANDOM.log" 2>&1 &
    sims+=("$!")
    for _ in $(seq 600); do
        compgen -G "$sessions/*.json" >/dev/null && return 0
        sleep 0.1
    done
    echo "no session file in $sessions" >&2
    return 1
}

"$linux/tools/quelmar-writer/quelmar-writer" demo "$work/Site.qmp" --points 3000 --json "$work/project.json" \
    >/dev/null 2>&1

# The scenario both simulators serve: the first two layers of the project visible, in millimetres.
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
project = json.load(open(f"{work}/project.json"))
layers = project["layers"]
for i, layer in enumerate(layers):
    layer["visible"] = i < 2
key = {"schema": 1, "color": 0, "brightness": 1.0, "contrast": 1.0, "gamma": 1.0, "invert": False,
       "uniform": [1.0, 0.745, 0.055, 1.0], "bounds": None}
state = {"busy": False, "project": project["project"], "layers": layers, "selected_layer_id": layers[0]["id"],
         "source_unit": "mm", "bridge_export_key": key, "meta": {"revision": 1}}
json.dump({"state": state}, open(f"{work}/linux-scenario.json", "w"))
EOF

export SELVOX_PIPE_DIR="$work/pipes"
mkdir -p "$SELVOX_PIPE_DIR" "$work/linux-appdata" "$work/windows-appdata"
LOCALAPPDATA="$work/linux-appdata" start_sim "$work/linux-sessions" "$linux/tools/selvox-sim/selvox-sim" --session-dir "$work/linux-sessions" \
    --scenario "$work/linux-scenario.json"
LOCALAPPDATA="$work/linux-appdata" "$linux/bin/selvox_archicad_bridge" --output "$work/linux/Site-1" --scope visible \
    --session-dir "$work/linux-sessions" --format e57

# The Windows simulator copies the Linux exports, layer by layer.
python3 - "$work" "$(winepath -w "$work/linux/Site-1")" <<'EOF'
import json, sys
work, folder = sys.argv[1], sys.argv[2]
scenario = json.load(open(f"{work}/linux-scenario.json"))
manifest = json.load(open(f"{work}/linux/Site-1/bridge.svxbridge"))
scenario["export_files"] = {layer["id"]: folder + "\\" + layer["file"] for layer in manifest["layers"]}
json.dump(scenario, open(f"{work}/windows-scenario.json", "w"))
EOF

win() { winepath -w "$1"; }
export LOCALAPPDATA
LOCALAPPDATA="$(win "$work/windows-appdata")"
start_sim "$work/windows-sessions" wine "$windows/tools/selvox-sim/selvox-sim.exe" \
    --session-dir "$(win "$work/windows-sessions")" --scenario "$(win "$work/windows-scenario.json")"
mkdir -p "$work/windows"
bash scripts/wine-run.sh "$windows/bin/selvox_archicad_bridge.exe" --output "$(win "$work/windows/Site-1")" \
    --scope visible --session-dir "$(win "$work/windows-sessions")" --format e57

python3 - "$work" <<'EOF'
import filecmp, json, os, re, sys
work = sys.argv[1]
failures = []
texts = {}
for side in ("linux", "windows"):
    folder = f"{work}/{side}/Site-1"
    raw = open(f"{folder}/bridge.svxbridge", "rb").read()
    manifest = json.loads(raw)
    sessions = [n for n in os.listdir(f"{work}/{side}-sessions") if n.endswith(".json")]
    if sessions != [f"{manifest['pid']}.json"]:
        failures.append(f"{side}: the manifest names pid {manifest['pid']}, the simulator's session files are {sessions}")
    if len(manifest["layers"]) != 2:
        failures.append(f"{side}: {len(manifest['layers'])} layers instead of 2")
    texts[side] = re.sub(rb'"pid": *[0-9]+', b'"pid": PID', raw)
if texts["linux"] != texts["windows"]:
    failures.append("the manifests differ beyond their pid:\n" + texts["linux"].decode("utf-8", "replace") + "\n"
                    + texts["windows"].decode("utf-8", "replace"))
names = {side: sorted(os.listdir(f"{work}/{side}/Site-1")) for side in ("linux", "windows")}
if names["linux"] != names["windows"]:
    failures.append(f"the packages hold different files: {names['linux']} / {names['windows']}")
for name in names["linux"]:
    if name != "bridge.svxbridge" and name in names["windows"] and not filecmp.cmp(
            f"{work}/linux/Site-1/{name}", f"{work}/windows/Site-1/{name}", shallow=False):
        failures.append(f"{name} differs")
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("The Linux and the Windows bridge left the same package: " + ", ".join(names["linux"]))
EOF
