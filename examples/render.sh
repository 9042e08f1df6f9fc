#!/usr/bin/env bash
# Renders the example scene with the built externals in the real Pd (batch
# mode, no audio device) and draws the gain plots:
#   examples/render.sh <folder of the externals> <output folder>
# It writes into the output folder:
#   circle-oct.wav  a test sound circling the listener, third order, oct
#   rise-cube.wav   a first-order source rising from below to above, cube
#   circle-binaural.wav  the circling test sound for headphones, third order, ovelbin~
#   gains.png       every layout's loudspeaker gains against the source azimuth
#   gains/          the same gains as numbers, gains-<layout>.txt
#   circle-ambix.wav  the circling scene as a third-order AmbiX file (16 channels, ACN/SN3D)
#   ambix-short.wav   a first-order AmbiX file (4 channels), what ambix2ovel~'s help plays
#   circle-rig50.wav  the circling scene through ovelrig~ 3 on a 5.0 rig (5 channels)
#   gains-rig.png     ovelrig~'s gains on that rig against the source azimuth, orders 1 to 3
#   gains-rig/        the same gains as numbers, rig50-gains-<order>.txt
# $PD and $GNUPLOT name the programs when they are not on the PATH.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <folder of the externals> <output folder>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
ext=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
pd=${PD:-pd}
gnuplot=${GNUPLOT:-gnuplot}

# The folder reaches the patches as one symbol of a -send message, so it
# must hold no spaces: Pd writes into a temporary folder, and the files move
# to the output folder at the end.
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
case "$work" in *[[:space:]]*) echo "The temporary folder $work has a space in its name: set TMPDIR." >&2; exit 1 ;; esac

# render <patch> <step text>: opens the patch and tells it where to write;
# the patch quits Pd when it is done. Stops on a Pd failure, a run past the
# time bound, or any line of Pd's console that reports a problem (an object
# that could not be created, a failed connection, an error).
render() {
    local patch=$1 log="$work/$1.log"
    echo "==> $2"
    # -r 44100: the patches size their tables for that rate.
    if ! timeout 30 "$pd" -nogui -batch -noprefs -noaudio -nomidi -nrt -stderr -r 44100 \
            -path "$ext" -open "$here/$patch" -send "ovel-render symbol $work" >"$log" 2>&1; then
        echo "Pd failed on $patch (or ran past 30 s); its console:" >&2
        cat "$log" >&2
        exit 1
    fi
    if grep -B1 -E "couldn't create|connection failed|error|warning" "$log" >&2; then
        echo "Pd reported problems with $patch (above)." >&2
        exit 1
    fi
    # Pd reports the peak of each float file it writes.
    sed -n 's|^.*/\([^/]*\.wav\): biggest amplitude = |    \1: peak |p' "$log"
}

render circle.pd "[1/7] A test sound circling the listener: ovelpan~ 3 into oveldec~ oct (8 s)"
render rise.pd "[2/7] A source rising from below to above: ovelpan~ 1 into oveldec~ cube (8 s)"
render circle-binaural.pd "[3/7] The circling test sound for headphones: ovelpan~ 3 into ovelbin~ 3 (8 s)"
render gains.pd "[4/7] Gain sweeps: a unit source once round the horizon, into all seven layouts"
render ambix.pd "[5/7] The circling scene through ovel2ambix~ 3, and a short first-order one (8 s)"
render rig.pd "[6/7] The circling scene on a 5.0 rig through ovelrig~ 3, and its gain sweeps at orders 1 to 3 (8 s)"

# Every sweep holds one gain per loudspeaker for each of the 1536 azimuths.
for lc in mono:1 stereo:2 quad:4 pent:5 hex:6 oct:8 cube:8; do
    f="$work/gains-${lc%:*}.txt"
    n=$(wc -w <"$f")
    if [ "$n" -ne $((1536 * ${lc#*:})) ]; then
        echo "$f holds $n numbers, not 1536 x ${lc#*:}" >&2
        exit 1
    fi
done

for o in 1 2 3; do
    f="$work/rig50-gains-$o.txt"
    n=$(wc -w <"$f")
    [ "$n" -eq $((1536 * 5)) ] || { echo "$f holds $n numbers, not 1536 x 5" >&2; exit 1; }
done

echo "==> [7/7] Drawing the polar plots (gains.png, gains-rig.png)"
"$gnuplot" -e "dir='$work'; out='$work/gains.png'" "$here/polar.gp"
"$gnuplot" -e "dir='$work'; out='$work/gains-rig.png'" "$here/polar-rig.gp"

mkdir -p "$out/gains"
mv "$work"/circle-oct.wav "$work"/rise-cube.wav "$work"/circle-binaural.wav "$work"/gains.png "$out"/
mv "$work"/gains-*.txt "$out/gains/"
mv "$work"/circle-ambix.wav "$work"/ambix-short.wav "$out"/
mv "$work"/circle-rig50.wav "$work"/gains-rig.png "$out"/
mkdir -p "$out/gains-rig"
mv "$work"/rig50-gains-*.txt "$out/gains-rig/"
