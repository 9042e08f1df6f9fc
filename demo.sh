#!/usr/bin/env bash
# Builds the two externals into build/ovel/ and tells how to load them.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" puredata-core

echo "==> Building the externals"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target oveldec ovelpan
out="$PWD/build/ovel"
echo
echo "The externals are in $out:"
ls -1 "$out"
echo
echo "Load them by adding that folder to Pd's search path, e.g.:"
echo "  pd -path $out"
