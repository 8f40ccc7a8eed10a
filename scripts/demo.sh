#!/usr/bin/env bash
# Sets everything up and runs the bridge program's main job on a generated sample project served
# by the Selvox simulator. The package and the project stay in demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
build/release/tools/bridge-demo/bridge-demo demo-output "${DEMO_POINTS:-3000000}"
