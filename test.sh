#!/usr/bin/env bash
# Builds everything and runs every test: the unit suite on our own host
# layer (as built, with -march=native, with the portable routines only and
# with the generic-vector routines only)
# and the export checks, the integration suite (the demo's render step
# included), the patches' layout check and the patches opened in Pd's GUI
# under Xvfb, and the soak in the real Pd; ovelbin~'s filters regenerated
# from the SOFA file and compared with the committed ones; the unit suite and the export checks
# of the cross builds (Windows x86-64 under wine, Linux arm64 and armhf under
# qemu-user); the macOS build and its Mach-O checks, with broken copies that
# must fail them, and the unit suite built by that build's compiler (Zig's
# clang) for Linux x86-64 and arm64; the package (./package.sh) and its
# checks, installed by hand and by Pd's own installer; then the hardening steps:
# the unit suite built with AddressSanitizer and UBSan (build-asan/), and the
# fuzz target for OVEL_FUZZ_SECONDS (default 60) seconds (build-fuzz/).
# libmysofa and zlib (ovelbin~'s SOFA reader) are built from Debian's sources
# for every target first, once, into the tool cache (need_sofa_libs).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev "${DEMO_PACKAGES[@]}" "${PATCH_TEST_PACKAGES[@]}" \
    "${HARDENING_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" "${MACOS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${PACKAGE_TEST_PACKAGES[@]}" "${FILTER_PACKAGES[@]}"
need_zig
# libmysofa and zlib for every target, built once into the tool cache.
need_sofa_libs "${SOFA_TARGETS[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
echo "==> Building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
echo "==> Running the tests"
ctest --test-dir build --output-on-failure -j"$jobs"
# The soak's figures: audio rendered, real-time factor, valgrind's summary.
grep '^soak: ' build/Testing/Temporary/LastTest.log | sed 's/^/    /' || true
# ovelbin~'s filters: regenerated from the SOFA file, the same bytes as the
# committed header.
bash ovelbin/check_filters.sh

# The other targets: each cross-built into build-<target>/, its unit suite
# run under an emulator in one process, the same expectations and bits.
cross() { # cross <folder> <toolchain> <what runs it> [cmake options]
    echo "==> Building for $1 (build-$1/) and running the unit suite under $3"
    cmake -S . -B "build-$1" -DCMAKE_TOOLCHAIN_FILE="cross/$2.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DPD_INCLUDE_DIR=/usr/include/pd "${@:4}" >/dev/null
    cmake --build "build-$1" -j"$jobs"
    ctest --test-dir "build-$1" --output-on-failure -j"$jobs"
}
cross win mingw64 wine
# (wine's server stays a few seconds after its last process: wait for it.)
WINEPREFIX="$PWD/build-win/wine" wineserver -w || true
cross arm64 aarch64 qemu-aarch64
cross armhf armhf qemu-arm

# macOS: no Mac runs here, so the fat files are checked by their structure
# (tests/macos/check_macho.py), and the checks against broken copies; the
# compiler that made them builds the unit suite for Linux, run here and
# under qemu, with the same expectations and bits.
echo "==> Building for macOS (build-macos/) and checking the files' structure"
cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cross/macos.cmake -DCMAKE_BUILD_TYPE=Release \
    -DPD_INCLUDE_DIR=/usr/include/pd >/dev/null
cmake --build build-macos -j"$jobs"
python3 tests/macos/check_macho.py --pd-header /usr/include/pd/m_pd.h --path-of-build "$PWD" build-macos/ovel/*.d_fat
bash tests/macos/broken_copies.sh build-macos /usr/include/pd/m_pd.h
cross zig zig-linux "Zig's clang, natively"
cross zig-arm64 zig-linux "Zig's clang, qemu-aarch64" -DOVEL_ZIG_ARCH=aarch64

# The package for Pd's package manager, from the builds above, and its checks:
# the zip's files and architectures, then installed by hand (unpacked) and by
# Pd's own installer in Pd's GUI (under Xvfb), loaded in Pd from there.
./package.sh
dek=$(find dist -maxdepth 1 -name 'ovel\[v*\](Linux-amd64-32)*.dek')
bash tests/package/check.sh "$dek"
bash tests/package/install_test.sh "$dek" build/ovel
bash tests/package/gui_install_test.sh "$dek" build/ovel

echo "==> Unit suite with AddressSanitizer and UBSan (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

fuzz_seconds=${OVEL_FUZZ_SECONDS:-60}
echo "==> Fuzzing the externals for ${fuzz_seconds} s in all, one target per family (build-fuzz/)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVEL_FUZZ=ON -DOVEL_TESTS=OFF -DOVEL_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"
# libFuzzer's closing figures for each target's run: executions, and the
# corpus it ended with (in memory) and keeps (on disk).
bash tests/fuzz/figures.sh build-fuzz
