#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds
# the given CMake presets. Usage: scripts/setup.sh [preset...]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev libsqlite3-dev libzstd-dev zstd
          libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev libpng-dev clang clang-tools)
install_missing_packages "${packages[@]}"

presets=("$@")
((${#presets[@]})) || presets=(release)
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
done
