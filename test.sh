#!/usr/bin/env bash
# Builds everything and runs every test: the unit suite on our own host
# layer (as built, with -march=native, with the portable routines only and
# with the generic-vector routines only)
# and the export checks, the integration suite (the demo's render step
# included), the patches' layout check and the patches opened in Pd's GUI
# under Xvfb, and the soak in the real Pd; then the hardening steps:
# the unit suite built with AddressSanitizer and UBSan (build-asan/), and the
# fuzz target for OVEL_FUZZ_SECONDS (default 60) seconds (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev "${DEMO_PACKAGES[@]}" "${PATCH_TEST_PACKAGES[@]}" \
    "${HARDENING_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
echo "==> Building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
echo "==> Running the tests"
ctest --test-dir build --output-on-failure -j"$jobs"
# The soak's figures: audio rendered, real-time factor, valgrind's summary.
grep '^soak: ' build/Testing/Temporary/LastTest.log | sed 's/^/    /' || true

echo "==> Unit suite with AddressSanitizer and UBSan (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

fuzz_seconds=${OVEL_FUZZ_SECONDS:-60}
echo "==> Fuzzing both externals for ${fuzz_seconds} s (build-fuzz/)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVEL_FUZZ=ON -DOVEL_TESTS=OFF -DOVEL_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz -L fuzz --output-on-failure
# libFuzzer's closing figures for the run: executions, and the corpus it
# ended with (in memory) and keeps (on disk).
log=build-fuzz/Testing/Temporary/LastTest.log
sed -n '/Testing: fuzz_run/,$p' "$log" | awk -v kept="$(ls build-fuzz/tests/fuzz/corpus | wc -l)" '
    /DONE/      { for (i = 1; i < NF; i++) if ($i == "corp:") corp = $(i + 1) }
    /^stat::number_of_executed_units:/ { execs = $2 }
    /^stat::average_exec_per_sec:/     { rate = $2 }
    /^stat::new_units_added:/          { added = $2 }
    END { printf "    fuzz: %s executions (%s/s), corpus %s (inputs/size), %s new; %s inputs kept in build-fuzz/tests/fuzz/corpus\n", execs, rate, corp, added, kept }'
