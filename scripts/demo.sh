#!/usr/bin/env bash
# Sets everything up and runs the bridge program's main job on a generated sample project served
# by the Selvox simulator. The package and the project stay in demo-output/. A LAZ scan (the
# shared fixtures' real one beside the repository, or DEMO_LAZ) is then inserted as a point file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
laz=${DEMO_LAZ:-../shared/fixtures/las/pdal/simple.laz}
if [ -f "$laz" ]; then
    build/release/tools/bridge-demo/bridge-demo demo-output "${DEMO_POINTS:-3000000}" "$laz"
else
    build/release/tools/bridge-demo/bridge-demo demo-output "${DEMO_POINTS:-3000000}"
fi
