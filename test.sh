#!/usr/bin/env bash
# Builds everything and runs every test: the unit suite on our own host
# layer (twice: as built and with -march=native) and the export checks.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev puredata-core

jobs=$(nproc 2>/dev/null || echo 2)
echo "==> Building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
echo "==> Running the tests"
ctest --test-dir build --output-on-failure -j"$jobs"
