#!/usr/bin/env bash
# Installs the package the way its README tells users to, and runs it in
# Debian's Pd with nothing else on Pd's search path (-nostdpath):
#   tests/package/install_test.sh <package.dek> <folder of the plain build's externals> [<externals folder>]
# The package is unpacked into an empty folder, as into a user's externals
# folder, the only folder on Pd's path. Both objects load as
# [ovel/ovelpan~ 3] and [ovel/oveldec~ oct], and by their plain names from a
# patch elsewhere that has [declare -path ovel], from the .l_amd64 files,
# with no error; [ovel/ovelbin~ 1 -sofa FILE] loads a SOFA file beside its
# patch (Debian's KEMAR file, where the system has it); both render the same bits as the plain build. The welcome
# patch and the help patches open from the installed folder with no error.
# Given an externals folder that holds the package already (as Pd's
# installer left it), the checks run on that folder instead.
set -euo pipefail
dek=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
plain=$(cd "$2" && pwd)
pd=${PD:-pd}
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-install.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
case "$work" in *[[:space:]]*) echo "The temporary folder $work has a space in its name: set TMPDIR." >&2; exit 1 ;; esac

mkdir "$work/patches"
if [ $# -ge 3 ]; then
    ext=$(cd "$3" && pwd)
    echo "==> Loading the package in Pd from $ext (-nostdpath)"
else
    ext="$work/externals"
    mkdir "$ext"
    unzip -q "$dek" -d "$ext"
    echo "==> Installing $(basename "$dek") into an empty folder and loading it in Pd (-nostdpath)"
fi

# scene <patch file> <declare: yes|no> <panner> <decoder> <output wav>: a patch
# that records 4410 samples of the eight feeds of a source circling the
# listener, writes them as 32-bit float and quits Pd.
scene() {
    local declare='#X text 10 10 no declare;' k conn=""
    [ "$2" = yes ] && declare='#X obj 10 10 declare -path ovel;'
    {
        echo '#N canvas 0 0 900 500 12;'
        # (Pd reads a patch's declarations from this line, which it writes
        # beside each [declare] when it saves a patch.)
        [ "$2" = yes ] && echo '#X declare -path ovel;'
        echo "$declare"
        echo '#X obj 10 40 osc~ 330;'
        echo '#X obj 200 40 phasor~ 0.7;'
        echo "#X obj 10 80 $3;"
        echo "#X obj 10 120 $4;"
        for k in 0 1 2 3 4 5 6 7; do echo "#X obj $((10 + k * 100)) 160 tabwrite~ feed$k;"; done
        for k in 0 1 2 3 4 5 6 7; do echo "#X obj $((10 + k * 100)) 400 array define feed$k 4410;"; done
        echo '#X obj 10 200 loadbang;'
        echo '#X msg 10 230 \; pd dsp 1;'
        echo '#X obj 200 230 delay 200;'
        echo '#X obj 200 260 t b b;'
        echo "#X msg 300 290 write -bytes 4 $5 feed0 feed1 feed2 feed3 feed4 feed5 feed6 feed7;"
        echo '#X obj 300 320 soundfiler;'
        echo '#X msg 200 350 \; pd quit;'
        echo '#X connect 1 0 3 0;'
        echo '#X connect 2 0 3 1;'
        for k in 0 1 2 3 4 5 6; do echo "#X connect 3 $k 4 $k;"; done
        for k in 0 1 2 3 4 5 6 7; do echo "#X connect 4 $k $((5 + k)) 0;"; echo "#X connect 21 0 $((5 + k)) 0;"; done
        echo '#X connect 21 0 22 0;'
        echo '#X connect 21 0 23 0;'
        echo '#X connect 23 0 24 0;'
        echo '#X connect 24 1 25 0;'
        echo '#X connect 25 0 26 0;'
        echo '#X connect 24 0 27 0;'
    } >"$1"
}

# run <name> <search folder> <patch>...: Pd in batch mode, until a patch
# quits it (with QUIT=1, right after opening them), with only that
# folder on its search path; fails on a Pd failure, on a run past the time
# bound, or on a console line that reports a problem. Pd's verbose lines
# (-verbose: where it looked for each object) land in $work/<name>.log.
run() {
    local name=$1 search=$2 log="$work/$1.log"
    shift 2
    local opens=() p
    if [ "${USERPATH:-0}" = 1 ]; then
        # The folder as a user search path, where Pd's first start puts
        # ~/Documents/Pd/externals, and where [declare -path] looks. (Pd takes
        # a folder given by -path as a temporary path, which [declare -path]
        # does not search.) The message comes before the patches open.
        opens+=(-send "pd add-to-path +$search 0")
        for p in "$@"; do opens+=(-send "pd open $(basename "$p") $(dirname "$p")"); done
    else
        for p in "$@"; do opens+=(-open "$p"); done
    fi
    [ "${QUIT:-0}" = 1 ] && opens+=(-send "pd quit")
    # (With REALTIME=1 Pd follows the clock, for what runs in threads of its
    # own, as ovelbin~'s design of a SOFA set does.)
    local batch=-batch
    [ "${REALTIME:-0}" = 1 ] && batch=
    if ! timeout 30 "$pd" -nogui $batch -noprefs -nostdpath -noaudio -nomidi -nrt -stderr -verbose \
            -path "$search" "${opens[@]}" >"$log" 2>&1; then
        echo "install test: Pd failed on $name (or ran past 30 s); its console:" >&2
        cat "$log" >&2
        exit 1
    fi
    if grep -Ev '^(verbose\([0-9]*\): )?tried ' "$log" | grep -E "couldn't create|connection failed|error|warning|bad arguments" >&2; then
        echo "install test: Pd reported problems in $name (above); its console is in $log" >&2
        cat "$log" >&2
        exit 1
    fi
}

# loaded_from <name>: the files Pd loaded the two objects from. (Pd 0.53
# prints its verbose lines after "verbose(N): ", 0.55 plainly.)
loaded_from() {
    sed -En 's/^(verbose\([0-9]*\): )?tried (.*ove[lp][a-z]*~\.[a-z_0-9]*) and succeeded$/\2/p' "$work/$1.log" | sort
}

expected=$(printf '%s\n' "$ext/ovel/oveldec~.l_amd64" "$ext/ovel/ovelpan~.l_amd64" | sort)

scene "$work/patches/plain.pd" no "ovelpan~ 3" "oveldec~ oct" "$work/plain.wav"
run plain "$plain" "$work/patches/plain.pd"

scene "$work/patches/prefixed.pd" no "ovel/ovelpan~ 3" "ovel/oveldec~ oct" "$work/prefixed.wav"
run prefixed "$ext" "$work/patches/prefixed.pd"
[ "$(loaded_from prefixed)" = "$expected" ] ||
    { echo "install test: [ovel/...] loaded from [$(loaded_from prefixed)], expected the .l_amd64 files" >&2; exit 1; }
echo "    [ovel/ovelpan~ 3] and [ovel/oveldec~ oct] load from the .l_amd64 files"

scene "$work/patches/declared.pd" yes "ovelpan~ 3" "oveldec~ oct" "$work/declared.wav"
USERPATH=1 run declared "$ext" "$work/patches/declared.pd"
[ "$(loaded_from declared)" = "$expected" ] ||
    { echo "install test: plain names loaded from [$(loaded_from declared)], expected the .l_amd64 files" >&2; exit 1; }
echo "    [declare -path ovel] with the plain names loads the same files"

# (Pd reports the peak of each file it writes: a silent render proves nothing.)
grep -q 'plain.wav: biggest amplitude = 0\.[0-9]*[1-9]' "$work/plain.log" ||
    { echo "install test: the plain build rendered silence" >&2; cat "$work/plain.log" >&2; exit 1; }
for f in prefixed declared; do
    [ -s "$work/$f.wav" ] || { echo "install test: Pd wrote no $f.wav" >&2; exit 1; }
    cmp "$work/plain.wav" "$work/$f.wav" ||
        { echo "install test: the installed package renders other bits than the plain build ($f)" >&2; exit 1; }
done
echo "    both render the same bits as the plain build ($(($(wc -c <"$work/plain.wav") / 1024)) KiB of eight feeds)"

QUIT=1 run patches "$ext" "$ext/ovel/README.deken.pd" "$ext/ovel/ovelpan~-help.pd" "$ext/ovel/oveldec~-help.pd" \
    "$ext/ovel/ovelbin~-help.pd"
grep -q '^\[ovelpan~\] v\. 1' "$work/patches.log" && grep -q '^\[oveldec~\] v\. 1' "$work/patches.log" &&
    grep -q '^\[ovelbin~\] v\. 1' "$work/patches.log" ||
    { echo "install test: the installed patches did not load the three objects" >&2; cat "$work/patches.log" >&2; exit 1; }
echo "    the welcome patch and the three help patches open from the installed folder with no error"
QUIT=1 run converter_patches "$ext" "$ext/ovel/ovel2ambix~-help.pd" "$ext/ovel/ambix2ovel~-help.pd"
grep -q '^\[ovel2ambix~\] v\. 1' "$work/converter_patches.log" && grep -q '^\[ambix2ovel~\] v\. 1' "$work/converter_patches.log" ||
    { echo "install test: the installed converters' help patches did not load both" >&2; cat "$work/converter_patches.log" >&2; exit 1; }
echo "    the help patches of ovel2ambix~ and ambix2ovel~ open from the installed folder with no error"
QUIT=1 run rotation_patches "$ext" "$ext/ovel/ovelrot~-help.pd" "$ext/ovel/ovelhead-help.pd"
grep -q '^\[ovelrot~\] v\. 1' "$work/rotation_patches.log" ||
    { echo "install test: the installed rotator's help patch did not load it" >&2; cat "$work/rotation_patches.log" >&2; exit 1; }
# The abstraction from the unpacked folder alone, by its folder's name, as
# a user's patch types it.
printf '%s\n' '#N canvas 0 0 400 200 12;' '#X obj 10 10 ovel/ovelhead 0;' '#X obj 10 40 ovel/ovelrot~ 1;' \
    '#X connect 0 0 1 0;' >"$work/patches/head.pd"
QUIT=1 run head "$ext" "$work/patches/head.pd"
echo "    the help patches of ovelrot~ and ovelhead open from the installed folder, and [ovel/ovelhead] loads, with no error"
QUIT=1 run rig_patches "$ext" "$ext/ovel/ovelrig~-help.pd"
grep -q '^\[ovelrig~\] v\. 1' "$work/rig_patches.log" ||
    { echo "install test: the installed loudspeaker decoder's help patch did not load it" >&2; cat "$work/rig_patches.log" >&2; exit 1; }
echo "    the help patch of ovelrig~ opens from the installed folder with no error"

# ovelbin~ from the unpacked folder reading a SOFA file beside the patch:
# the package's binary carries its reader (no library of the system's).
kemar=/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa
if [ -r "$kemar" ]; then
    cp "$kemar" "$work/patches/head.sofa"
    printf '%s\n' '#N canvas 0 0 400 200 12;' '#X obj 10 10 ovel/ovelbin~ 1 -sofa head.sofa;' \
        '#X obj 10 40 loadbang;' '#X obj 10 70 delay 3000;' '#X msg 10 100 \; pd quit;' \
        '#X connect 1 0 2 0;' '#X connect 2 0 3 0;' >"$work/patches/sofa.pd"
    REALTIME=1 run sofa "$ext" "$work/patches/sofa.pd"
    grep -q '^ovelbin~ 1: head.sofa, 710 directions at 44100 Hz' "$work/sofa.log" ||
        { echo "install test: the installed ovelbin~ did not load the SOFA file beside its patch" >&2; cat "$work/sofa.log" >&2; exit 1; }
    echo "    the installed ovelbin~ loads a SOFA file beside its patch (Debian's KEMAR file, 710 directions)"
else
    echo "    (no $kemar here: the installed ovelbin~'s SOFA loading not tried)"
fi
