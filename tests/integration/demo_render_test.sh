#!/usr/bin/env bash
# The demo's render step, run into a temporary folder with the built
# externals: the example patches must render in Pd to 8-channel (and, for
# headphones, 2-channel), 8-second float WAV files that are not silent, and
# the plot must be drawn; and the AmbiX files must hold what ovel2ambix~ puts
# out.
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
for wav in circle-oct rise-cube circle-binaural circle-rig50; do
    f="$out/files/$wav.wav"
    channels=8
    [ "$wav" = circle-binaural ] && channels=2
    [ "$wav" = circle-rig50 ] && channels=5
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
# The AmbiX files: 16 and 4 float channels at 44.1 kHz, ACN 0 the source
# itself (a peak of 1.5), the channels that the horizontal third-order set
# does not carry all +0.0 (their bits), the others not silent.
for file in circle-ambix:16:8 ambix-short:4:4; do
    IFS=: read -r wav chans secs <<<"$file"
    f="$out/files/$wav.wav"
    [ -f "$f" ] || { fail "$wav.wav is missing"; continue; }
    python3 - "$f" "$chans" "$secs" <<'PY' || fail "$wav.wav is not the AmbiX file it should be"
import struct, sys
path, chans, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
d = open(path, 'rb').read()
assert d[:4] == b'RIFF' and d[8:12] == b'WAVE'
pos, fmt, data = 12, None, None
while pos + 8 <= len(d):
    cid, size = d[pos:pos + 4], struct.unpack('<I', d[pos + 4:pos + 8])[0]
    if cid == b'fmt ': fmt = d[pos + 8:pos + 8 + size]
    if cid == b'data': data = d[pos + 8:pos + 8 + size]
    pos += 8 + size + (size & 1)
tag, n, rate = struct.unpack('<HHI', fmt[:8])
bits = struct.unpack('<H', fmt[14:16])[0]
assert n == chans and rate == 44100 and bits == 32, (n, rate, bits)
frames = len(data) // (4 * n)
assert frames >= secs * 44100, frames
words = struct.unpack('<%dI' % (frames * n), data[:frames * n * 4])
floats = struct.unpack('<%df' % (frames * n), data[:frames * n * 4])
zero = {2, 5, 6, 7, 10, 11, 12, 13, 14} if n == 16 else set()
for c in range(n):
    if c in zero:
        assert all(w == 0 for w in words[c::n]), 'ACN %d is not +0.0 throughout' % c
    else:
        peak = max(abs(v) for v in floats[c::n])
        assert peak > 0.1, 'ACN %d is silent' % c
        if c == 0: assert abs(peak - 1.5) < 0.01, 'ACN 0 peaks at %g' % peak
PY
done
for name in gains gains-rig; do
    png="$out/files/$name.png"
    [ -f "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = PNG ] || fail "$name.png is missing or no PNG"
done
[ "$(ls "$out/files/gains" | wc -l)" = 7 ] || fail "not seven gain files"

[ $status -eq 0 ] && echo "demo render: every file there"
exit $status
