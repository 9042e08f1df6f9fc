#!/usr/bin/env bash
# The help patches' line on loading the objects in one's own patch, tried in
# Pd (batch mode) as it stands, with the folder ovel/ laid out as an install
# lays it out:
#   - [declare -path ovel] in a patch beside ovel/, and in a patch elsewhere
#     with ovel/ in ~/.local/lib/pd/extra (where cmake --install puts it);
#   - the ovel/ prefix, [ovel/ovelpan~ 3], with ovel/ in a folder of the
#     search path (as ~/Documents/Pd/externals is once added to it).
#   loading_line_test.sh <folder of the built externals>
# $PD names the pd program.
set -euo pipefail
ext=$(cd "$1" && pwd)
pd=${PD:-pd}
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-loading.XXXXXX")
trap 'rm -rf "$work"' EXIT

install_into() { mkdir -p "$1/ovel" && cp "$ext"/*~.* "$1/ovel/"; }

# patch <file> <declare line or empty> <panner> <decoder>: a patch as Pd
# saves it once the user has typed the objects, which quits when loaded.
patch() {
    {
        echo '#N canvas 0 0 400 300 12;'
        [ -n "$2" ] && echo "#X declare $2;"
        [ -n "$2" ] && echo "#X obj 10 10 declare $2;"
        echo "#X obj 10 40 $3;"
        echo "#X obj 10 70 $4;"
        echo '#X obj 10 100 loadbang;'
        echo '#X msg 10 130 \; pd quit;'
        [ -n "$2" ] && echo '#X connect 3 0 4 0;' || echo '#X connect 2 0 3 0;'
    } >"$1"
}

status=0
# check <what> <HOME> <patch> [pd options...]
check() {
    local what=$1 home=$2 file=$3 log
    shift 3
    log=$(HOME=$home timeout 20 "$pd" -nogui -batch -noprefs -noaudio -nomidi -stderr "$@" -open "$file" 2>&1) || true
    if grep -q '^\[ovelpan~\] v\. 1' <<<"$log" && grep -q '^\[oveldec~\] v\. 1' <<<"$log" &&
            ! grep -q "couldn't create" <<<"$log"; then
        echo "ok: $what"
    else
        echo "FAIL: $what; Pd's console:"
        echo "$log"
        status=1
    fi
}

mkdir -p "$work/empty-home"
install_into "$work/beside"
patch "$work/beside/mine.pd" "-path ovel" "ovelpan~ 3" "oveldec~ oct"
check "[declare -path ovel] beside ovel/" "$work/empty-home" "$work/beside/mine.pd"

install_into "$work/home/.local/lib/pd/extra"
mkdir -p "$work/elsewhere"
patch "$work/elsewhere/mine.pd" "-path ovel" "ovelpan~ 3" "oveldec~ oct"
check "[declare -path ovel] with ovel/ in ~/.local/lib/pd/extra" "$work/home" "$work/elsewhere/mine.pd"

install_into "$work/externals"
patch "$work/elsewhere/prefix.pd" "" "ovel/ovelpan~ 3" "ovel/oveldec~ oct"
check "the ovel/ prefix with ovel/ in a search-path folder" "$work/empty-home" "$work/elsewhere/prefix.pd" \
    -path "$work/externals"
check "the ovel/ prefix with ovel/ in ~/.local/lib/pd/extra" "$work/home" "$work/elsewhere/prefix.pd"

# Without either, the objects are not found: the checks above see a real effect.
patch "$work/elsewhere/plain.pd" "" "ovelpan~ 3" "oveldec~ oct"
if HOME=$work/home timeout 20 "$pd" -nogui -batch -noprefs -noaudio -nomidi -stderr \
        -open "$work/elsewhere/plain.pd" 2>&1 | grep -q "couldn't create"; then
    echo "ok: plain names without the line are not found"
else
    echo "FAIL: plain names were found without the line: the checks above prove nothing"
    status=1
fi
exit $status
