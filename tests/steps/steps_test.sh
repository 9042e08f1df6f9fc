#!/usr/bin/env bash
# scripts/steps.sh, as ./test.sh uses it, on a tiny fake project of its own:
# a passing run prints one line per step and per suite and closes with the
# counts and the log's name; a run with a failing test prints that test and
# its message (and not the passing tests' output), stops, closes with the
# failure counted and exits non-zero; a failing plain step prints its own
# output; the log keeps everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-steps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has() { grep -qF -- "$2" "$1" || fail "$3: no '$2' in its output"; }
hasnt() { ! grep -qF -- "$2" "$1" || fail "$3: '$2' in its output"; }

mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(fake NONE)
enable_testing()
add_test(NAME good_one COMMAND sh -c "echo all fine here")
add_test(NAME good_two COMMAND sh -c "echo fine")
add_test(NAME skipped_one COMMAND sh -c "exit 77")
set_tests_properties(good_one good_two skipped_one PROPERTIES LABELS alpha)
set_tests_properties(skipped_one PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME beta_one COMMAND sh -c "echo beta")
if(WITH_FAILURE)
  add_test(NAME bad_one COMMAND sh -c "echo 'bad_one: expected 3, got 4' >&2; exit 1")
  set_tests_properties(bad_one PROPERTIES LABELS alpha)
endif()
CMAKE
# run <case> <cmake option> <plain step command>: the fake test.sh.
run() {
    local name=$1 option=$2
    shift 2
    cat >"$work/$name.sh" <<SCRIPT
set -euo pipefail
. "$root/scripts/steps.sh"
steps_begin fake "$work/$name/run.log"
step "Configuring (build/)" cmake -S "$work/src" -B "$work/$name/build" $option
check "A check" true
step "Running the tests" ctest --test-dir "$work/$name/build" --output-on-failure -j2
step "A plain step" $*
step "After it" echo the end
SCRIPT
    if bash "$work/$name.sh" >"$work/$name.out" 2>&1; then echo 0; else echo $?; fi >"$work/$name.rc"
}

run pass -DWITH_FAILURE=OFF true
out=$work/pass.out
[ "$(cat "$work/pass.rc")" = 0 ] || fail "passing run: exited $(cat "$work/pass.rc")"
has "$out" "==> Running the tests ... ok" "passing run"
has "$out" "    alpha: 2 passed, 0 failed, 1 skipped" "passing run"
has "$out" "    beta: 1 passed, 0 failed" "passing run"
hasnt "$out" "all fine here" "passing run"
[ "$(tail -n 2 "$out" | head -n 1)" = "fake: 4 passed, 0 failed, 1 skipped" ] || fail "passing run: closing line: $(tail -n 2 "$out")"
tail -n 1 "$out" | grep -qF "$work/pass/run.log" || fail "passing run: the last line does not name the log"
[ "$(wc -l <"$out")" -le 12 ] || fail "passing run: $(wc -l <"$out") lines"
has "$work/pass/run.log" "100% tests passed" "passing run's log"
has "$work/pass/run.log" "Build files have been written" "passing run's log"

run failing_test -DWITH_FAILURE=ON true
out=$work/failing_test.out
[ "$(cat "$work/failing_test.rc")" != 0 ] || fail "failing test: exited 0"
has "$out" "==> Running the tests ... FAILED" "failing test"
has "$out" "    alpha: 2 passed, 1 failed, 1 skipped" "failing test"
has "$out" "    FAILED bad_one (alpha):" "failing test"
has "$out" "bad_one: expected 3, got 4" "failing test"
hasnt "$out" "all fine here" "failing test"
hasnt "$out" "A plain step" "failing test"
[ "$(tail -n 2 "$out" | head -n 1)" = "fake: 4 passed, 1 failed, 1 skipped" ] || fail "failing test: closing line: $(tail -n 2 "$out")"
tail -n 1 "$out" | grep -qF "$work/failing_test/run.log" || fail "failing test: the last line does not name the log"
has "$work/failing_test/run.log" "bad_one: expected 3, got 4" "failing test's log"

run failing_step -DWITH_FAILURE=OFF sh -c "'echo the step went wrong; exit 3'"
out=$work/failing_step.out
[ "$(cat "$work/failing_step.rc")" = 3 ] || fail "failing step: exited $(cat "$work/failing_step.rc"), not 3"
has "$out" "==> A plain step ... FAILED" "failing step"
has "$out" "    the step went wrong" "failing step"
hasnt "$out" "After it" "failing step"
[ "$(tail -n 2 "$out" | head -n 1)" = "fake: 4 passed, 1 failed, 1 skipped" ] || fail "failing step: closing line: $(tail -n 2 "$out")"

if [ "$failures" -ne 0 ]; then
    for c in pass failing_test failing_step; do echo "--- $c:"; cat "$work/$c.out"; done
    echo "steps: $failures failed"
    exit 1
fi
echo "steps: all cases passed"
