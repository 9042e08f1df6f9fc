#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of ./test.sh):
#  - every perform routine of the built externals side by side with a naive
#    implementation and a copy floor, ns per sample and the speed-up, first
#    as built (AVX2 chosen at run time where the CPU has it), then the copy
#    built with the portable routines only;
#  - the accuracy and speed of vectorised sine and cosine against libm;
#  - the time of ovelbin~'s run-time filter design on the KEMAR file;
#  - the load inside Pd: our objects against networks of Pd's own objects
#    (bench/inpd.py; its sizes come from OVEL_INPD_K, OVEL_INPD_SECONDS,
#    OVEL_INPD_ROUNDS, OVEL_INPD_BLOCKS, OVEL_INPD_CASES, OVEL_INPD_CORE).
# Extra arguments go to the routine benchmark (e.g. --benchmark_filter=panner).
# OVEL_BENCH_ONLY=inpd (or routines) runs only that part.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev libsleef-dev puredata-core python3 util-linux

jobs=$(nproc 2>/dev/null || echo 2)
echo "==> Building (build-bench/)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOVEL_TESTS=ON -DOVEL_BENCH=ON >/dev/null
cmake --build build-bench -j"$jobs" --target ovel_bench ovel_bench_rig oveldec ovelpan oveldec_scalar ovelpan_scalar \
    ovelbin ovelbin_scalar ovelfir ovel2ambix ambix2ovel ovel2ambix_scalar ambix2ovel_scalar \
    ovelrot ovelrot_scalar magls_bench ovelrig
[ -f build-bench/bench/CMakeFiles/trig_accuracy.dir/build.make ] && cmake --build build-bench --target trig_accuracy

if [ "${OVEL_BENCH_ONLY:-}" != inpd ]; then
    run=(--benchmark_repetitions=5 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true "$@")
    echo "==> Perform routines, as built"
    ./build-bench/bench/ovel_bench "${run[@]}"
    echo "==> Perform routines, portable routines only"
    OVEL_PLUGIN_DIR="$PWD/build-bench/scalar" ./build-bench/bench/ovel_bench "${run[@]}"
    echo "==> ovelrig~'s design at creation"
    ./build-bench/bench/ovel_bench_rig --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    if [ -x build-bench/bench/trig_accuracy ]; then
        echo "==> Vector sine and cosine against libm (10 million angles each)"
        ./build-bench/bench/trig_accuracy 10000000
    fi
    echo "==> ovelbin~'s filter design at run time, on the KEMAR file (median of 3, one thread)"
    /usr/bin/python3 tests/sofa/kemar_fixture.py build-bench/kemar_responses.bin
    ./build-bench/bench/magls_bench build-bench/kemar_responses.bin 3
fi

if [ "${OVEL_BENCH_ONLY:-}" != routines ]; then
    echo "==> The load inside Pd ($(pd -version 2>&1 | head -1)), pd pinned to one core; the machine may be shared"
    python3 bench/inpd.py --ovel "$PWD/build-bench/ovel" --fir "$PWD/build-bench/bench-externals"
fi
