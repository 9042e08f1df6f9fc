#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of ./test.sh):
#  - every perform routine of the built externals side by side with a naive
#    implementation and a copy floor, ns per sample and the speed-up, first
#    as built (AVX2 chosen at run time where the CPU has it), then the copy
#    built with the portable routines only;
#  - the accuracy and speed of vectorised sine and cosine against libm.
# Extra arguments go to the routine benchmark (e.g. --benchmark_filter=panner).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev libsleef-dev

jobs=$(nproc 2>/dev/null || echo 2)
echo "==> Building (build-bench/)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON -DOVEL_BENCH=ON >/dev/null
cmake --build build-bench -j"$jobs" --target ovel_bench oveldec ovelpan oveldec_scalar ovelpan_scalar
[ -f build-bench/bench/CMakeFiles/trig_accuracy.dir/build.make ] && cmake --build build-bench --target trig_accuracy

run=(--benchmark_repetitions=5 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true "$@")
echo "==> Perform routines, as built"
./build-bench/bench/ovel_bench "${run[@]}"
echo "==> Perform routines, portable routines only"
OVEL_PLUGIN_DIR="$PWD/build-bench/scalar" ./build-bench/bench/ovel_bench "${run[@]}"
if [ -x build-bench/bench/trig_accuracy ]; then
    echo "==> Vector sine and cosine against libm (10 million angles each)"
    ./build-bench/bench/trig_accuracy 10000000
fi
