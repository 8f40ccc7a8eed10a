#!/usr/bin/env bash
# Sets everything up and runs the bridge program's main job on a generated sample project served
# by the Selvox simulator. The package and the project stay in demo-output/. The house's scan is
# then inserted as a surveyor's LAS file, or DEMO_LAZ names a point file to insert instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
if [ -n "${DEMO_LAZ:-}" ]; then
    build/release/tools/bridge-demo/bridge-demo demo-output "${DEMO_POINTS:-3000000}" "$DEMO_LAZ"
else
    build/release/tools/bridge-demo/bridge-demo demo-output "${DEMO_POINTS:-3000000}"
fi
