#!/usr/bin/env bash
# Builds everything and runs every test: the unit suite on our own host
# layer (as built, with -march=native, with the portable routines only and
# with the generic-vector routines only)
# and the export checks, the integration suite (the demo's render step
# included), the patches' layout check and the patches opened in Pd's GUI
# under Xvfb, and the soak in the real Pd, each in two Pds: Debian's 0.53.1
# and 0.55.2 built from Debian 13's source (scripts/deps.sh, need_pd055); ovelbin~'s filters regenerated
# from the SOFA file and compared with the committed ones; the unit suite and the export checks
# of the cross builds (Windows x86-64 under wine, Linux arm64 and armhf under
# qemu-user); the macOS build and its Mach-O checks, with broken copies that
# must fail them, and the unit suite built by that build's compiler (Zig's
# clang) for Linux x86-64 and arm64; the package (./package.sh) and its
# checks, installed by hand and by Pd's own installer; then the hardening steps:
# the unit suite built with AddressSanitizer and UBSan (build-asan/), and the
# fuzz targets for OVEL_FUZZ_SECONDS (default 60) seconds in all (build-fuzz/).
# libmysofa and zlib (ovelbin~'s SOFA reader) are built from Debian's sources
# for every target first, once, into the tool cache (need_sofa_libs).
# It prints one line per step and per test suite, and keeps the full output
# in build/test.log, which its last line names; on a failure it prints the
# failing tests' own output (or the failing step's) and exits non-zero. Each
# step is one line below: step "what it does" command... (scripts/steps.sh).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
. scripts/steps.sh
steps_begin ovel "$PWD/build/test.log"
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev "${DEMO_PACKAGES[@]}" "${PATCH_TEST_PACKAGES[@]}" \
    "${HARDENING_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" "${MACOS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${PACKAGE_TEST_PACKAGES[@]}" "${FILTER_PACKAGES[@]}"
need_zig
need_pd055
# libmysofa and zlib for every target, built once into the tool cache.
need_sofa_libs "${SOFA_TARGETS[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
# build <folder> [cmake options]: configured and built with every core.
build() {
    cmake -S . -B "$1" "${@:2}"
    cmake --build "$1" -j"$jobs"
}
step "Building (build/)" build build -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON \
    -DPD_INCLUDE_DIR="$PD055_DIR/include"
step "Running the tests (build/)" ctest --test-dir build --output-on-failure -j"$jobs"
# The soak's figures: audio rendered, real-time factor, valgrind's summary.
figures grep '^soak: ' build/Testing/Temporary/LastTest.log || true
# ovelbin~'s filters: regenerated from the SOFA file, the same bytes as the
# committed header.
check "Regenerating ovelbin~'s filters from the SOFA file" bash ovelbin/check_filters.sh

# The other targets: each cross-built into build-<target>/, its unit suite
# run under an emulator in one process, the same expectations and bits.
cross() { # cross <folder> <toolchain> <what runs it> [cmake options]
    step "Building for $1 (build-$1/)" build "build-$1" -DCMAKE_TOOLCHAIN_FILE="cross/$2.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DPD_INCLUDE_DIR="$PD055_DIR/include" "${@:4}"
    step "Running its unit suite under $3" ctest --test-dir "build-$1" --output-on-failure -j"$jobs"
}
cross win mingw64 wine
# (wine's server stays a few seconds after its last process: wait for it.)
WINEPREFIX="$PWD/build-win/wine" wineserver -w || true
cross arm64 aarch64 qemu-aarch64
cross armhf armhf qemu-arm

# Every build is made against Pd 0.55's m_pd.h (multichannel signals); the
# macOS files are checked against 0.53's: they import nothing newer, so they
# load there (signal_setmultiout is looked up at run time).
# macOS: no Mac runs here, so the fat files are checked by their structure
# (tests/macos/check_macho.py), and the checks against broken copies; the
# compiler that made them builds the unit suite for Linux, run here and
# under qemu, with the same expectations and bits.
step "Building for macOS (build-macos/)" build build-macos -DCMAKE_TOOLCHAIN_FILE=cross/macos.cmake \
    -DCMAKE_BUILD_TYPE=Release -DPD_INCLUDE_DIR="$PD055_DIR/include"
check "Checking the macOS files' structure" python3 tests/macos/check_macho.py \
    --pd-header /usr/include/pd/m_pd.h --path-of-build "$PWD" build-macos/ovel/*.d_fat
check "Checking that broken macOS copies fail those checks" bash tests/macos/broken_copies.sh \
    build-macos /usr/include/pd/m_pd.h
cross zig zig-linux "Zig's clang, natively"
cross zig-arm64 zig-linux "Zig's clang, qemu-aarch64" -DOVEL_ZIG_ARCH=aarch64

# The package for Pd's package manager, from the builds above, and its checks:
# the zip's files and architectures, then installed by hand (unpacked) and by
# Pd's own installer in Pd's GUI (under Xvfb), loaded in Pd from there.
step "Packaging (./package.sh, into dist/)" ./package.sh
dek=$(find dist -maxdepth 1 -name 'ovel\[v*\](Linux-amd64-32)*.dek')
check "Checking the package's files" bash tests/package/check.sh "$dek"
for pd in pd "$PD055_DIR/bin/pd"; do
    v=$("$pd" -version 2>&1 | head -1 | awk '{print $1}')
    v=${v#Pd-}
    check "Installing the package by hand, loading it in Pd $v" env PD="$pd" bash tests/package/install_test.sh "$dek" build/ovel
    check "Installing the package with Pd $v's installer" env PD="$pd" bash tests/package/gui_install_test.sh "$dek" build/ovel
done

step "Building with AddressSanitizer and UBSan (build-asan/)" build build-asan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVEL_SANITIZE=ON
step "Running the unit suite with them" ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

fuzz_seconds=${OVEL_FUZZ_SECONDS:-60}
CC=clang-14 CXX=clang++-14 step "Building the fuzz targets (build-fuzz/)" build build-fuzz \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVEL_FUZZ=ON -DOVEL_TESTS=OFF -DOVEL_FUZZ_SECONDS="$fuzz_seconds"
step "Fuzzing the externals for ${fuzz_seconds} s in all, one target per family" \
    ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"
# libFuzzer's closing figures for each target's run: executions, and the
# corpus it ended with (in memory) and keeps (on disk).
figures bash tests/fuzz/figures.sh build-fuzz
