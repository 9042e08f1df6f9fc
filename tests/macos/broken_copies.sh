#!/usr/bin/env bash
# The Mach-O checks catch what they are for: broken copies of one external
# of the macOS build, each relinked (or rebuilt) from the build's own link
# and compile commands with one fault, must each fail check_macho.py, for
# that fault's reason.
#   tests/macos/broken_copies.sh <macOS build folder> <m_pd.h>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
header=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ovel-macho.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The first external of the build, and the commands that made its slices.
fat=$(ls "$build"/ovel/*.d_fat | head -n1)
class=$(basename "$fat" .d_fat)
link_file() { grep -l -F "slices/$1/$class.pd_darwin" "$build"/CMakeFiles/*/link.txt; }
zig=$(sed -n "s/^exec '\(.*\)' c++.*/\1/p" "$build/zig-c++")

# slice <arch> <output> [sed expression]: the slice relinked into <output>,
# its link command edited by the expression; extra objects in $extra.
extra=""
slice() {
    local cmd
    cmd=$(sed -e "s|-o \"slices/$1/$class.pd_darwin\"|-o \"$2\"|" -e "${3:-}" "$(link_file "$1")")
    (cd "$build" && eval "$cmd $extra")
}
# fat <output> <x86_64 slice> <arm64 slice>
fat() { llvm-lipo-14 -create "$2" "$3" -output "$1"; }
good_x86=$build/slices/x86_64/$class.pd_darwin
good_arm=$build/slices/arm64/$class.pd_darwin

# broken <what> <pattern of the expected complaint> <command that writes $copy>
broken() {
    local copy="$work/case/$class.d_fat" out
    rm -rf "$work/case" && mkdir "$work/case"
    (eval "$3")
    if out=$(python3 "$here/check_macho.py" --pd-header "$header" --path-of-build "$build" "$copy" 2>&1); then
        echo "check_macho: a copy with $1 passes the checks" >&2
        exit 1
    fi
    if ! grep -q -E "$2" <<<"$out"; then
        echo "check_macho: a copy with $1 fails, but not for that:"$'\n'"$out" >&2
        exit 1
    fi
    echo "    a copy with $1 fails, as it should: $(grep -E -m1 "$2" <<<"$out" | sed 's/^check_macho: //')"
}

# An object of one function, compiled by Zig for the Intel slice, kept by
# the linker's dead stripping.
object() { # object <name> <declarations> <body>
    printf '%s\n__attribute__((used, visibility("hidden"))) int ovel_broken() { %s }\n' "$2" "$3" >"$work/$1.cpp"
    "$zig" c++ -target x86_64-macos.10.13 -g0 -O2 -c "$work/$1.cpp" -o "$work/$1.o"
}
object cpu '' '__builtin_cpu_init(); return __builtin_cpu_supports("avx2");'
object runtime 'extern "C" __attribute__((used)) double cos(double x) { return x; }' 'return 0;'
object notpd 'extern "C" int pd_no_such_function(void);' 'return pd_no_such_function();'
# A stub of another system library, for a second load command.
cat >"$work/libcxx.tbd" <<'EOF'
--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/libc++.1.dylib'
current-version: 1200.3
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ __ZdlPv ]
...
EOF

echo "==> Broken copies of $class.d_fat, each failing the Mach-O checks"
broken "every symbol exported, a run-time's math among them (as Zig's linker does)" 'exports \[.*_cos.*, not only' \
    'extra="$work/runtime.o" slice x86_64 "$work/x.so" "s/-exported_symbol [^ ]*//"; fat "$copy" "$work/x.so" "$good_arm"'
broken "the compiler-rt import of __builtin_cpu_supports" 'from compiler-rt' \
    'extra="$work/cpu.o" slice x86_64 "$work/x.so"; fat "$copy" "$work/x.so" "$good_arm"'
broken "a lookup of a function Pd does not have" "looks up _pd_no_such_function, which is not Pd's" \
    'extra="$work/notpd.o" slice x86_64 "$work/x.so"; fat "$copy" "$work/x.so" "$good_arm"'
broken "an unsigned arm64 slice" 'arm64\): not signed' \
    'slice arm64 "$work/a.so" "s/-bundle/-no_adhoc_codesign -bundle/"; fat "$copy" "$good_x86" "$work/a.so"'
# One byte of the arm64 slice's code flipped in the fat file, after linking.
flip_arm64_code() {
    fat "$copy" "$good_x86" "$good_arm"
    python3 - "$here" "$copy" <<'EOF'
import re, sys
sys.path.insert(0, sys.argv[1])
import check_macho
offset, _ = check_macho.slices(sys.argv[2])["arm64"]
headers = check_macho.run(check_macho.OBJDUMP, "--macho", "--private-headers", "--arch=arm64", sys.argv[2])
text = int(re.search(r"sectname __text\n(?:.*\n)*?\s*offset (\d+)", headers).group(1))
data = bytearray(open(sys.argv[2], "rb").read())
data[offset + text + 16] ^= 0x01
open(sys.argv[2], "wb").write(data)
EOF
}
broken "its arm64 code changed after linking" 'code signature broken: page' flip_arm64_code
broken "a single architecture (arm64 alone)" 'holds \[arm64\], not x86_64 and arm64' \
    'llvm-lipo-14 -create "$good_arm" -output "$copy"'
broken "the Intel slice for macOS 11 (a target of x86_64-macos.11.0)" 'x86_64\): deployment target 11.0' \
    'slice x86_64 "$work/x.so" "s/-platform_version macos 10.13 11.0/-platform_version macos 11.0 11.0/"; fat "$copy" "$work/x.so" "$good_arm"'
broken "an rpath into the build folder" 'has an rpath' \
    'slice arm64 "$work/a.so" "s|-bundle|-rpath $build -bundle|"; fat "$copy" "$good_x86" "$work/a.so"'
broken "libc++ loaded besides libSystem" 'loads \[.*libc\+\+' \
    'extra="$work/libcxx.tbd" slice arm64 "$work/a.so"; fat "$copy" "$good_x86" "$work/a.so"'
broken "a dylib, not a bundle" 'not a bundle \(DYLIB\)' \
    'slice arm64 "$work/a.so" "s/-bundle/-dylib/"; fat "$copy" "$good_x86" "$work/a.so"'
# Debug information: the Intel object compiled again with -g (what Zig
# does by default), which puts the build folder's paths into the file.
debug_copy() {
    local obj cmd
    obj=$(grep -o 'CMakeFiles/[^ ]*\.o' "$(link_file x86_64)" | head -n1)
    cmd=$(python3 -c 'import json, sys
print(next(c["command"] for c in json.load(open(sys.argv[1])) if " -o " + sys.argv[2] + " " in c["command"]))' \
        "$build/compile_commands.json" "$obj")
    cmd=${cmd/ -g0 / -g }
    (cd "$build" && eval "${cmd/ -o $obj / -o $work/debug.o }")
    slice x86_64 "$work/x.so" "s| $obj | $work/debug.o |"
    fat "$copy" "$work/x.so" "$good_arm"
}
broken "debug information (compiled without -g0)" "holds the build machine's path" debug_copy
