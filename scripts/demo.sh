#!/usr/bin/env bash
# Sets everything up and runs the bridge program on its embedded default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
bridge=build/release/bin/selvox_archicad_bridge

echo "== selvox_archicad_bridge --help"
"$bridge" --help
echo "== a normalization with a bad scale (the failure is reported, exit code 1)"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
set +e
"$bridge" --normalize-e57 "$out/in.xyz" "1 metre" "$out/out.e57"
echo "exit code $?; error.txt: $(cat "$out/error.txt")"
