#!/usr/bin/env bash
# Builds the externals and the unit suite for ARM64 with Debian's cross
# compiler and runs the suite under qemu-user: the portable routines, on
# another architecture, against the same expectations (not part of ./test.sh).
# It adds Debian's arm64 architecture to dpkg for the ARM64 GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "==> Adding the arm64 architecture to dpkg"
    "${sudo[@]}" dpkg --add-architecture arm64
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
need_packages "${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu libgtest-dev:arm64 qemu-user

echo "==> Building for ARM64 (build-arm64/)"
cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=tests/cross/aarch64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DOVEL_TESTS=ON -DPD_INCLUDE_DIR=/usr/include/pd >/dev/null
cmake --build build-arm64 -j"$(nproc 2>/dev/null || echo 2)" --target unit_tests
echo "==> Unit suite under qemu-aarch64"
ctest --test-dir build-arm64 -L unit -R '^[A-Z]' --output-on-failure -j"$(nproc 2>/dev/null || echo 2)"
