#!/usr/bin/env bash
# Builds the package for Pd's package manager (Help > Find externals) into
# dist/, with the externals for every platform built here:
#   ovel[v<version>](Linux-amd64-32)(Linux-arm64-32)(Linux-armv7-32)(Windows-amd64-32)(Darwin-amd64-32)(Darwin-arm64-32).dek
#       a zip of one folder, ovel/: the binaries side by side, each with Pd's
#       suffix for its architecture, the help patches, README, LICENSE, the
#       meta file and the welcome patch that Pd opens after installing;
#   <that>.dek.txt      the objects it holds, a name, a tab and a description each;
#   <that>.dek.sha256   its SHA-256, the 64 hex digits alone (Pd's installer
#                       compares the whole file with the digest);
#   ovel[v<version>](Sources).dek (and its .sha256): the sources.
# The version is the CMake project version. Debian's deken tool would make
# the same files, but at its first start it fetches Python packages from the
# network; this follows its conventions.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev "${CROSS_PACKAGES[@]}" "${MACOS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
need_zig
need_pd055 # its m_pd.h: the externals are built with multichannel signals (-m)
jobs=$(nproc 2>/dev/null || echo 2)

# What each object does, in one line: the objects file lists these.
objects=(
    $'ovelpan~\tAmbisonic panner: places a mono signal at a direction (orders 1 to 3)'
    $'oveldec~\tAmbisonic decoder: a channel set to the feeds of one of seven loudspeaker layouts'
    $'ovelbin~\tBinaural decoder: a channel set to headphones, on the MIT KEMAR head or one from a SOFA file (orders 1 to 3)'
    $'ovel2ambix~\tConverter: a channel set of ovelpan~ to AmbiX (ACN order, SN3D), orders 1 to 3'
    $'ambix2ovel~\tConverter: AmbiX (ACN order, SN3D) to the channel set of oveldec~, orders 1 to 3'
    $'ovelrot~\tScene rotator: turns a channel set by yaw (orders 1 to 3), pitch and roll (order 1)'
    $'ovelhead\tHead-tracker receiver (abstraction): OSC from a tracker or phone to ypr for ovelbin~ and ovelrot~'
    $'ovelrig~\tAmbisonic decoder for your own loudspeakers: designed at creation for their directions (orders 1 to 3)'
)
description="Ambisonics for Pd: ovelpan~ encodes a mono signal at a direction, oveldec~ turns the channel set into loudspeaker feeds and ovelbin~ into headphone signals, ovel2ambix~ and ambix2ovel~ convert to and from AmbiX, ovelrig~ decodes to any loudspeaker layout, ovelrot~ turns a scene and ovelhead receives a head tracker"

# Build folder, toolchain (none: this machine), Pd's suffix for the
# architecture, and the tags Pd's package manager reads (system, processor,
# float size: these are built against Pd's 32-bit floats; comma-separated
# where one file holds several architectures).
targets=(
    "build - l_amd64 Linux-amd64-32"
    "build-arm64 aarch64 l_arm64 Linux-arm64-32"
    "build-armhf armhf l_arm Linux-armv7-32"
    "build-win mingw64 m_amd64 Windows-amd64-32"
    "build-macos macos d_fat Darwin-amd64-32,Darwin-arm64-32"
)

tags=""
for t in "${targets[@]}"; do
    read -r dir toolchain suffix tag <<<"$t"
    echo "==> Building the externals in $dir/ (.$suffix)"
    args=(-DCMAKE_BUILD_TYPE=Release -DPD_INCLUDE_DIR="$PD055_DIR/include")
    [ "$toolchain" != - ] && args+=(-DCMAKE_TOOLCHAIN_FILE="cross/$toolchain.cmake")
    cmake -S . -B "$dir" "${args[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs" --target oveldec ovelpan ovelbin ovel2ambix ambix2ovel ovelrot ovelrig >/dev/null
    tags+="(${tag//,/)(})"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
[ -n "$version" ] || { echo "No project version in build/CMakeCache.txt" >&2; exit 1; }

mkdir -p dist
stage=$(mktemp -d dist/.stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/ovel"
for t in "${targets[@]}"; do
    read -r dir toolchain suffix tag <<<"$t"
    for f in "$dir"/ovel/*~.pd_linux "$dir"/ovel/*~.dll "$dir"/ovel/*~.d_fat; do
        [ -e "$f" ] || continue
        name=$(basename "$f")
        cp "$f" "$stage/ovel/${name%.*}.$suffix"
    done
done
cp ovelpan/ovelpan~-help.pd oveldec/oveldec~-help.pd ovelbin/ovelbin~-help.pd README.md LICENSE ovel/README.deken.pd "$stage/ovel/"
cp ovel2ambix/ovel2ambix~-help.pd ambix2ovel/ambix2ovel~-help.pd ovelrig/ovelrig~-help.pd "$stage/ovel/"
cp ovelrot/ovelrot~-help.pd ovelhead/ovelhead.pd ovelhead/ovelhead-help.pd "$stage/ovel/"
# The meta file: what Pd's package manager shows about the library.
cat >"$stage/ovel/ovel-meta.pd" <<EOF
#N canvas 10 10 400 200 10;
#N canvas 20 20 420 200 META 0;
#X text 10 10 META this is a prototype of a libdir meta file;
#X text 10 30 NAME ovel;
#X text 10 50 VERSION $version;
#X text 10 70 LICENSE BSD-3-Clause;
#X text 10 90 DESCRIPTION $description;
#X text 10 130 AUTHOR the ovel developers;
#X restore 10 10 pd META;
EOF

name="ovel[v$version]$tags.dek"
sources="ovel[v$version](Sources).dek"
# Packages of any earlier version or set of platforms go too: dist/ holds
# this build's package alone, the one the checks then find.
rm -f dist/ovel\[v*\]*.dek dist/ovel\[v*\]*.dek.txt dist/ovel\[v*\]*.dek.sha256
(cd "$stage" && zip -qrX "../$name" ovel)
printf '%s\n' "${objects[@]}" >"dist/$name.txt"

# The sources: the files that git tracks, as they are in the working tree.
mkdir "$stage/src" "$stage/src/ovel"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$stage/src/ovel"
(cd "$stage/src" && zip -qrX "../../$sources" ovel)

for f in "$name" "$sources"; do
    sha256sum "dist/$f" | cut -c1-64 | tr -d '\n' >"dist/$f.sha256"
done
echo "==> dist/:"
ls -l dist/ | sed -n '2,$s/^/    /p'
