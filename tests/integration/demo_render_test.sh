#!/usr/bin/env bash
# The demo's render step, run into a temporary folder with the built
# externals: the example patches must render in Pd to 8-channel (and, for
# headphones, 2-channel), 8-second float WAV files that are not silent, and
# the plot must be drawn.
#   demo_render_test.sh <folder of the built externals>
# $PD names the pd program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ext=$1

# gnuplot comes with the demo's packages, which ./test.sh installs.
out=$(mktemp -d "${TMPDIR:-/tmp}/ovel-demo-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
log="$out/render.log"
if ! "$root/examples/render.sh" "$ext" "$out/files" >"$log" 2>&1; then
    cat "$log"
    echo "FAIL: the render step failed"
    exit 1
fi
cat "$log"

status=0
fail() { echo "FAIL: $*"; status=1; }
for wav in circle-oct rise-cube circle-binaural; do
    f="$out/files/$wav.wav"
    channels=8
    [ "$wav" = circle-binaural ] && channels=2
    [ -f "$f" ] || { fail "$wav.wav is missing"; continue; }
    [ "$(head -c 4 "$f")" = RIFF ] && [ "$(tail -c +9 "$f" | head -c 4)" = WAVE ] ||
        fail "$wav.wav is no WAV file"
    [ "$(od -An -tu2 -j22 -N2 "$f" | tr -d ' ')" = "$channels" ] || fail "$wav.wav has not $channels channels"
    [ "$(od -An -tu4 -j24 -N4 "$f" | tr -d ' ')" = 44100 ] || fail "$wav.wav is not at 44.1 kHz"
    # 8 s of float channels, and a header
    [ "$(stat -c %s "$f")" -gt $((channels * 4 * 352800)) ] || fail "$wav.wav is shorter than 8 s"
    # The peak that Pd reported as it wrote the file: silence would mean a
    # broken chain in the patch.
    peak=$(awk -v w="$wav.wav:" '$1 == w && $2 == "peak" { print $3 }' "$log")
    awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.01) }' || fail "$wav.wav is silent (peak: ${peak:-not reported})"
done
png="$out/files/gains.png"
[ -f "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = PNG ] || fail "gains.png is missing or no PNG"
[ "$(ls "$out/files/gains" | wc -l)" = 7 ] || fail "not seven gain files"

[ $status -eq 0 ] && echo "demo render: every file there"
exit $status
