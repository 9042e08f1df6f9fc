#!/usr/bin/env bash
# Prints libFuzzer's closing figures of each fuzz target's run in the last
# `ctest -L fuzz` of a fuzz build: executions and their rate, the corpus it
# ended with (in memory), what it added, and the inputs kept on disk.
#   bash tests/fuzz/figures.sh build-fuzz
set -euo pipefail
build=$1
log=$build/Testing/Temporary/LastTest.log
for t in $(grep -o 'Testing: fuzz_[a-z0-9_]*_run' "$log" | sed 's/^Testing: //; s/_run$//'); do
    short=${t#fuzz_}
    sed -n "/Testing: ${t}_run/,/end time:/p" "$log" | awk -v t="$t" -v dir="$build/tests/fuzz/$short/corpus" \
        -v kept="$(ls "$build/tests/fuzz/$short/corpus" | wc -l)" '
        /DONE/      { for (i = 1; i < NF; i++) if ($i == "corp:") corp = $(i + 1) }
        /^stat::number_of_executed_units:/ { execs = $2 }
        /^stat::average_exec_per_sec:/     { rate = $2 }
        /^stat::new_units_added:/          { added = $2 }
        END { printf "%s: %s executions (%s/s), corpus %s (inputs/size), %s new; %s inputs kept in %s\n", t, execs, rate, corp, added, kept, dir }'
done
