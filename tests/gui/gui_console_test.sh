#!/usr/bin/env bash
# Opens each patch in Pd with its GUI, as a user would, on a virtual X
# display, with every subpatch window shown and audio switched on (no sound
# card: Pd runs its clock without one), and fails on any problem in Pd's
# console, GUI-side Tcl errors included:
#   gui_console_test.sh <folder of the externals> <patch>...
# Pd's own messages come from its -stderr output; what the GUI shows in its
# window, and Tk's background errors, reach a log through a GUI plug-in
# (console-log-plugin.tcl) that Pd loads from a folder on its search path.
# Each patch gets its own Pd, bounded by $OVEL_GUI_SECONDS (default 30) and
# stopped by process id, like the X server.
# $OVEL_GUI_SHOTS=<folder>: also take a screenshot of every window, into
# <folder>/<patch>/.
# $PD names the pd program; $OVEL_GUI_DISPLAY the displays to try (default: the
# first free one of :105..:109).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 <folder of the externals> <patch>..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
ext=$(cd "$1" && pwd)
shift
pd=${PD:-pd}
bound=${OVEL_GUI_SECONDS:-30}
for p in Xvfb pd-gui; do
    command -v "$p" >/dev/null || { echo "FAIL: $p is missing (xvfb, puredata-gui)"; exit 1; }
done

xpid=
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-gui.XXXXXX")
pdpid= guipid=
stop() {
    local p
    for p in $guipid $pdpid $*; do
        kill "$p" 2>/dev/null || true
    done
    for p in $guipid $pdpid $*; do
        # up to 5 s for each to go, then for good
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
    done
    guipid= pdpid=
}
trap 'stop $xpid; rm -rf "$work"' EXIT
mkdir -p "$work/plugin" "$work/home"
cp "$here/console-log-plugin.tcl" "$work/plugin/console-log-plugin.tcl"

# A display of a laptop's size: the first of :105..:109 that is free (or
# $OVEL_GUI_DISPLAY), so that other X servers on the machine are left alone.
# Ours only when its lock file holds our server's process id: two runs that
# start a server on one free display at once both see a socket, but only
# one server gets the lock (the other then exits), and the loser must not
# borrow the winner's display, which goes when the winner's run ends.
start_x() {
    Xvfb "$1" -screen 0 1366x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xpid=$!
    for _ in $(seq 50); do
        if [ -e "/tmp/.X11-unix/X${1#:}" ] && kill -0 "$xpid" 2>/dev/null; then
            [ "$(tr -d ' \n' <"/tmp/.X${1#:}-lock" 2>/dev/null)" = "$xpid" ] && return 0
        fi
        kill -0 "$xpid" 2>/dev/null || { xpid=; return 1; }
        sleep 0.1
    done
    kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; xpid=
    return 1
}
started=
for display in ${OVEL_GUI_DISPLAY:-:105 :106 :107 :108 :109}; do
    [ -e "/tmp/.X${display#:}-lock" ] && continue
    if start_x "$display"; then started=1; break; fi
done
[ -n "$started" ] || { cat "$work/xvfb.log" 2>/dev/null; echo "FAIL: Xvfb did not start (on ${OVEL_GUI_DISPLAY:-:105..:109})"; exit 1; }
export DISPLAY=$display

status=0
for patch in "$@"; do
    name=$(basename "$patch" .pd)
    pdlog="$work/$name.pd.log" guilog="$work/$name.gui.log"
    : >"$guilog"
    # The names of its subpatches, to show them too.
    subs=$(sed -n 's/^#X restore -\{0,1\}[0-9]* -\{0,1\}[0-9]* pd \([^ ;]*\).*/\1/p' "$patch" | tr '\n' ' ')
    windows=$((1 + $(grep -c '^#X restore .* pd ' "$patch" || true)))
    shots=
    [ -n "${OVEL_GUI_SHOTS:-}" ] && mkdir -p "$OVEL_GUI_SHOTS/$name" && shots=$(cd "$OVEL_GUI_SHOTS/$name" && pwd)
    # A home of its own: the GUI keeps its recent files there.
    env HOME="$work/home" OVEL_GUI_LOG="$guilog" OVEL_GUI_SUBPATCHES="$subs" OVEL_GUI_DSP=1 ${shots:+OVEL_GUI_SHOTS="$shots"} \
        "$pd" -stderr -noprefs -noaudio -nomidi -path "$ext" -path "$work/plugin" \
        -open "$(cd "$(dirname "$patch")" && pwd)/$(basename "$patch")" >"$pdlog" 2>&1 &
    pdpid=$!
    ready=0
    for _ in $(seq $((bound * 10))); do
        guipid=$(sed -n 's/^GUI-PID: //p' "$guilog" | head -1)
        if grep -q '^GUI-READY' "$guilog" && [ "$(grep -c '^GUI-CANVAS' "$guilog")" -ge "$windows" ]; then
            ready=1
            break
        fi
        kill -0 "$pdpid" 2>/dev/null || break
        sleep 0.1
    done
    stop
    echo "--- $patch: Pd's console"
    cat "$pdlog"
    echo "--- $patch: the GUI's window and Tcl"
    cat "$guilog"
    if [ $ready = 0 ]; then
        echo "FAIL: $patch: the GUI did not show its $windows windows within $bound s"
        status=1
    fi
    if grep -E "couldn't create|connection failed|error|warning|bad arguments|no method|not found|can't|ERROR" "$pdlog" "$guilog"; then
        echo "FAIL: $patch: problems in the console (above)"
        status=1
    fi
done
[ $status = 0 ] && echo "gui: every patch opened with no problem in the console"
exit $status
