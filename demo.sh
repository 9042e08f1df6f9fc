#!/usr/bin/env bash
# The demo: builds the externals into build/ovel/, then renders a short
# scene with them in Pd (the patches in examples/) into out/: two 8-channel
# WAV files, a binaural one for headphones and a picture of every layout's
# loudspeaker gains.
set -euo pipefail
cd "$(dirname "$0")"
start=$SECONDS
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"

echo "==> Building the externals into build/ovel/"
# A first configure leaves the tests out (they need GoogleTest); a build
# folder that ./test.sh configured keeps its settings.
config=(-DCMAKE_BUILD_TYPE=Release)
[ -f build/CMakeCache.txt ] || config+=(-DOVEL_TESTS=OFF)
cmake -S . -B build "${config[@]}" >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target oveldec ovelpan ovelbin ovel2ambix ambix2ovel ovelrig

ext="$PWD/build/ovel"
out="$PWD/out"
examples/render.sh "$ext" "$out"
# The help patch of ambix2ovel~ plays this file from its own folder.
cp "$out/ambix-short.wav" "$ext/"

echo
echo "Done in $((SECONDS - start)) s. The files are in $out/:"
echo "  circle-oct.wav  a test sound circling the listener, for the 8 loudspeakers of oct"
echo "  rise-cube.wav   a source rising from below to above, for the 8 loudspeakers of cube"
echo "  circle-binaural.wav  the circling test sound for headphones (put them on)"
echo "  gains.png       each loudspeaker's gain against the source azimuth, every layout"
echo "  gains/          the same gains as numbers"
echo "  circle-ambix.wav  the circling scene as third-order AmbiX (16 channels, ACN/SN3D), for a DAW"
echo "  ambix-short.wav   a short first-order AmbiX file (4 channels), also beside ambix2ovel~'s help"
echo "  circle-rig50.wav  the circling test sound on a 5.0 rig (0, 30, -30, 110, -110) through ovelrig~"
echo "  gains-rig.png     ovelrig~'s gains on that rig against the source azimuth, orders 1 to 3"
echo
echo "Open the help patches in Pd:"
printf '  pd -path %q -open %q -open %q -open %q\n' "$ext" "$ext/ovelpan~-help.pd" "$ext/oveldec~-help.pd" \
    "$ext/ovelbin~-help.pd"
printf '  pd -path %q -open %q -open %q\n' "$ext" "$ext/ovel2ambix~-help.pd" "$ext/ambix2ovel~-help.pd"
# The renders above ran without Pd's windows; opening patches needs them.
if command -v dpkg-query >/dev/null 2>&1 &&
    ! dpkg-query -W -f='${Status}' puredata-gui 2>/dev/null | grep -q "install ok installed"; then
    echo "  (Pd's windows come with its GUI: install Debian's puredata-gui first.)"
fi
