# Sourced by ./test.sh: runs its steps with their output in one log file and
# a line or two of each on the terminal.
#   steps_begin NAME LOG   the run's name (for its closing line) and its log
#   step TITLE COMMAND [ARG...]
#       runs COMMAND (a function of the caller's too; errexit holds inside
#       it) with its output in the log, and prints TITLE, then "ok" and the
#       time. A ctest command runs with a JUnit file beside its results, and
#       one line per suite (a test's first label, else its name up to the
#       first "_") gives the suite's counts and time; its tests count in the
#       run's closing line. On a failure it prints the failing tests and
#       their output (ctest), or the step's own output (any other command),
#       and ends the run.
#   check TITLE COMMAND [ARG...]
#       a step that counts as one test in the closing line (a check script).
#   figures COMMAND [ARG...]
#       prints what COMMAND prints (a step's figures), indented; not a step.
# The run ends with "NAME: N passed, N failed" (", N skipped" if any) and a
# last line that names the log; it exits non-zero on a failure.
STEPS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

steps_begin() {
    STEPS_NAME=$1 STEPS_LOG=$2
    STEPS_PASSED=0 STEPS_FAILED=0 STEPS_SKIPPED=0 STEPS_START=$SECONDS
    mkdir -p "$(dirname "$STEPS_LOG")"
    : >"$STEPS_LOG"
    trap steps_end EXIT
}

# The closing lines, however the run ends (a command outside a step that
# failed under errexit ends it too).
steps_end() {
    local rc=$?
    [ "$rc" -ne 0 ] && [ "$STEPS_FAILED" -eq 0 ] && STEPS_FAILED=1
    local skipped=
    [ "$STEPS_SKIPPED" -gt 0 ] && skipped=", $STEPS_SKIPPED skipped"
    local took=$((SECONDS - STEPS_START))
    echo
    echo "$STEPS_NAME: $STEPS_PASSED passed, $STEPS_FAILED failed$skipped"
    echo "Took $((took / 60)) min $((took % 60)) s; the full output is in $STEPS_LOG"
    exit "$rc"
}

# step_run KIND TITLE COMMAND...: KIND is step or check.
step_run() {
    local kind=$1 title=$2
    shift 2
    local junit= t0=$SECONDS offset rc
    if [ "$1" = ctest ]; then
        # The tests' labels, asked first: asking writes ctest's LastTest.log,
        # which the run's figures are read from.
        local dir=. a prev=
        for a in "$@"; do
            [ "$prev" = --test-dir ] && dir=$a
            prev=$a
        done
        junit=$(mktemp "${TMPDIR:-/tmp}/ovel-junit.XXXXXX")
        ctest --test-dir "$dir" --show-only=json-v1 >"$junit.tests" 2>/dev/null || true
        set -- "$@" --no-tests=error --output-junit "$junit"
    fi
    printf '==> %s ... ' "$title"
    printf '\n==> %s\n$ %s\n' "$title" "$*" >>"$STEPS_LOG"
    offset=$(stat -c %s "$STEPS_LOG")
    local errexit=0
    [[ $- == *e* ]] && errexit=1
    set +e
    (set -e; "$@") </dev/null >>"$STEPS_LOG" 2>&1
    rc=$?
    [ "$errexit" = 1 ] && set -e
    if [ "$rc" -eq 0 ]; then
        echo "ok ($((SECONDS - t0)) s)"
    else
        echo "FAILED ($((SECONDS - t0)) s, exit $rc)"
    fi
    if [ -n "$junit" ]; then
        local p f k
        python3 "$STEPS_HERE/ctest_summary.py" "$junit" "$junit.tests" "$junit.counts"
        read -r p f k <"$junit.counts" || p=0 f=0 k=0
        rm -f "$junit" "$junit.tests" "$junit.counts"
        STEPS_PASSED=$((STEPS_PASSED + p)) STEPS_FAILED=$((STEPS_FAILED + f)) STEPS_SKIPPED=$((STEPS_SKIPPED + k))
        if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then # ctest itself failed (no test found, say)
            STEPS_FAILED=$((STEPS_FAILED + 1))
            tail -c +"$((offset + 1))" "$STEPS_LOG" | tail -n 60 | sed 's/^/    /'
        fi
    elif [ "$rc" -ne 0 ]; then
        STEPS_FAILED=$((STEPS_FAILED + 1))
        local lines
        lines=$(tail -c +"$((offset + 1))" "$STEPS_LOG" | wc -l)
        [ "$lines" -gt 150 ] && echo "    (its last 150 of $lines lines; all of them in $STEPS_LOG)"
        tail -c +"$((offset + 1))" "$STEPS_LOG" | tail -n 150 | sed 's/^/    /'
    elif [ "$kind" = check ]; then
        STEPS_PASSED=$((STEPS_PASSED + 1))
    fi
    [ "$rc" -eq 0 ] && return 0
    echo "==> (the step exited $rc)" >>"$STEPS_LOG"
    exit "$rc"
}
step() { step_run step "$@"; }
check() { step_run check "$@"; }

figures() {
    "$@" 2>&1 | tee -a "$STEPS_LOG" | sed 's/^/    /'
}
