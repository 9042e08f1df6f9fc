#!/usr/bin/env bash
# Checks the package that ./package.sh made, without Pd:
#   tests/package/check.sh <package.dek>
# The zip holds exactly the files of ovel/ that users need, each binary with
# Pd's suffix for its architecture and of that architecture; the objects
# file, the checksum file and the meta file say what they should. Then the
# same checks run on broken copies of the package (a file missing, a wrong
# suffix, a binary of another architecture), which must each fail. The macOS
# binaries are checked by their structure (tests/macos/check_macho.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dek=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(ovel VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
# The objects, each built for every platform: a binary per suffix.
objects=(ovelpan~ oveldec~ ovelbin~ ovel2ambix~ ambix2ovel~ ovelrot~ ovelrig~)
suffixes=(l_amd64 l_arm64 l_arm m_amd64 d_fat)
binaries=()
for o in "${objects[@]}"; do for s in "${suffixes[@]}"; do binaries+=("$o.$s"); done; done
# and the abstractions, which the objects file lists with them
listed_objects=("${objects[@]}" ovelhead)
others=(ovelpan~-help.pd oveldec~-help.pd ovelbin~-help.pd ovel2ambix~-help.pd ambix2ovel~-help.pd
        ovelrot~-help.pd ovelrig~-help.pd ovelhead.pd ovelhead-help.pd
        README.md LICENSE ovel-meta.pd README.deken.pd)

fail() { echo "check: $*" >&2; return 1; }
# (Each grep below reads all its input: with pipefail, a grep -q that stops
# early would fail the pipeline when the command before it is still writing.)

# What `file` says of a binary of each suffix.
expected_type() {
    case "$1" in
        *.l_amd64) echo "ELF 64-bit LSB shared object, x86-64" ;;
        *.l_arm64) echo "ELF 64-bit LSB shared object, ARM aarch64" ;;
        *.l_arm)   echo "ELF 32-bit LSB shared object, ARM, EABI5" ;;
        *.m_amd64) echo "PE32+ executable (DLL) (console) x86-64" ;;
        *.d_fat)   echo "Mach-O universal binary with 2 architectures: [x86_64" ;;
    esac
}

# check_package <zip>: the checks, on the zip and what it unpacks into.
check_package() {
    local zip=$1 dir f type setup
    local want=(ovel/) listed
    for f in "${binaries[@]}" "${others[@]}"; do want+=("ovel/$f"); done
    listed=$(unzip -Z1 "$zip" | sort)
    if [ "$listed" != "$(printf '%s\n' "${want[@]}" | sort)" ]; then
        fail "$(basename "$zip") holds other files than it should:"$'\n'"$(diff <(printf '%s\n' "${want[@]}" | sort) <(echo "$listed") | grep '^[<>]')"
        return 1
    fi
    dir=$(mktemp -d "$work/unpacked.XXXXXX")
    unzip -q "$zip" -d "$dir"
    for f in "${binaries[@]}"; do
        type=$(file -b "$dir/ovel/$f")
        case "$type" in
            "$(expected_type "$f")"*) ;;
            *) fail "ovel/$f is not what its suffix says: $type"; return 1 ;;
        esac
        setup=${f%%~*}_tilde_setup
        case "$f" in
            *.l_arm)
                # armv7, with floats in VFP registers: Raspberry Pi OS's ABI.
                readelf -A "$dir/ovel/$f" | grep >/dev/null 'Tag_CPU_arch: v7$' || { fail "ovel/$f is not armv7"; return 1; }
                readelf -A "$dir/ovel/$f" | grep >/dev/null 'Tag_ABI_VFP_args: VFP registers' ||
                    { fail "ovel/$f does not pass floats in VFP registers"; return 1; } ;;
            *.m_amd64)
                cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DFILE="$dir/ovel/$f" -DEXPECTED="$setup" \
                    "-DIMPORTS=KERNEL32.dll;msvcrt.dll;pd.dll" -P "$here/../check_dll.cmake" >/dev/null ||
                    { fail "ovel/$f exports or imports other than it should"; return 1; } ;;
            *.d_fat)
                python3 "$here/../macos/check_macho.py" --pd-header /usr/include/pd/m_pd.h \
                    --path-of-build "$(cd "$here/../.." && pwd)" "$dir/ovel/$f" >/dev/null ||
                    { fail "ovel/$f fails the Mach-O checks"; return 1; } ;;
        esac
        if [ "${f##*.}" != m_amd64 ] && [ "${f##*.}" != d_fat ]; then
            nm -D --defined-only "$dir/ovel/$f" | grep >/dev/null " T $setup\$" || { fail "ovel/$f has no $setup"; return 1; }
        fi
    done
    grep -qx "#X text 10 50 VERSION $version;" "$dir/ovel/ovel-meta.pd" || { fail "ovel-meta.pd: not version $version"; return 1; }
    grep -qx "#X text 10 70 LICENSE BSD-3-Clause;" "$dir/ovel/ovel-meta.pd" || { fail "ovel-meta.pd: no license"; return 1; }
    grep -q "^BSD 3-Clause License" "$dir/ovel/LICENSE" || { fail "LICENSE is not BSD 3-Clause"; return 1; }
}

echo "==> Checking $(basename "$dek")"
case "$(basename "$dek")" in
    "ovel[v$version](Linux-amd64-32)(Linux-arm64-32)(Linux-armv7-32)(Windows-amd64-32)(Darwin-amd64-32)(Darwin-arm64-32).dek") ;;
    *) fail "the package's name does not carry version $version and the six platforms"; exit 1 ;;
esac
check_package "$dek"
# Pd's installer compares the whole checksum file with the digest.
digest=$(sha256sum "$dek" | cut -c1-64)
[ "$(cat "$dek.sha256")" = "$digest" ] && [ "$(wc -c <"$dek.sha256")" -eq 64 ] ||
    { fail "$dek.sha256 is not the 64 hex digits of the package alone"; exit 1; }
sources="$(dirname "$dek")/ovel[v$version](Sources).dek"
[ "$(cat "$sources.sha256")" = "$(sha256sum "$sources" | cut -c1-64)" ] || { fail "$sources.sha256 does not match"; exit 1; }
unzip -Z1 "$sources" | grep -x >/dev/null 'ovel/ovelpan/ovelpan.cpp' || { fail "the sources package has no ovel/ovelpan/ovelpan.cpp"; exit 1; }
listed=$(cut -f1 "$dek.txt" | sort | tr '\n' ' ')
[ "$listed" = "$(printf '%s\n' "${listed_objects[@]}" | sort | tr '\n' ' ')" ] && ! cut -f2 "$dek.txt" | grep -x >/dev/null '' && [ "$(awk -F'\t' 'NF != 2' "$dek.txt")" = "" ] ||
    { fail "$dek.txt does not list the objects (${listed_objects[*]}), each with a tab and a description"; exit 1; }
echo "    the package, its checksum, objects and sources files are as they should be"

# The checks catch what they are for: each broken copy must fail.
broken() { # broken <what> <command that breaks the unpacked copy in ovel/>
    local dir copy
    dir=$(mktemp -d "$work/broken.XXXXXX")
    unzip -q "$dek" -d "$dir"
    (cd "$dir/ovel" && eval "$2")
    copy="$dir/copy.dek"
    (cd "$dir" && zip -qrX copy.dek ovel)
    if check_package "$copy" 2>/dev/null; then
        echo "check: a package with $1 passes the checks" >&2
        exit 1
    fi
    echo "    a package with $1 fails, as it should"
}
broken "a help patch missing" 'rm oveldec~-help.pd'
broken "a Linux binary under its generic suffix" 'mv ovelpan~.l_amd64 ovelpan~.pd_linux'
broken "the amd64 binary in place of the arm64 one" 'cp ovelpan~.l_amd64 ovelpan~.l_arm64'
broken "an armv8 binary in place of the armv7 one" 'cp ovelpan~.l_arm64 ovelpan~.l_arm'
broken "the other object's Windows DLL in its place" 'cp oveldec~.m_amd64 ovelpan~.m_amd64'
broken "a converter missing on one platform" 'rm ambix2ovel~.l_arm'
broken "the other object's Mac binary in its place" 'cp oveldec~.d_fat ovelpan~.d_fat'
broken "a Mac binary of one architecture (arm64 alone)" 'llvm-lipo-14 ovelpan~.d_fat -thin arm64 -output ovelpan~.d_fat'
broken "the Linux binary under the Mac suffix" 'cp ovelpan~.l_amd64 ovelpan~.d_fat'
