#!/usr/bin/env python3
"""Checks Pd externals for macOS (.d_fat) by their structure, since no Mac
runs here:
    check_macho.py --pd-header m_pd.h [--path-of-build DIR]... FILE.d_fat...
For each slice of each file, read with LLVM's tools: a bundle of its
architecture (the file holds exactly x86_64 and arm64); exports only the
setup function its name gives (ovelpan~.d_fat: _ovelpan_tilde_setup); every
undefined symbol either a function or variable of Pd's API (declared in
m_pd.h), looked up in the Pd that loads it (flat lookup), or bound to
libSystem, and none from compiler-rt; no load command for a library but
libSystem, and no rpath; no path of the build machine in the file; the
deployment target (x86_64 at most 10.13, arm64 at most 11.0); and an arm64
slice whose code signature is there and matches every page it covers (a
file touched after linking no longer does; Apple silicon refuses it).
Exits 1, saying what failed, if any check fails.
"""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys

OBJDUMP, NM, LIPO = "llvm-objdump-14", "llvm-nm-14", "llvm-lipo-14"
ARCHS = {"x86_64": "X86_64", "arm64": "ARM64"}
# The newest deployment target each slice may have (major, minor).
MAX_TARGET = {"x86_64": (10, 13), "arm64": (11, 0)}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# __builtin_cpu_supports's run-time, which a Pd process on macOS lacks.
COMPILER_RT = re.compile(r"^___cpu_(indicator_init|model|features2?)$")
DYLIB_COMMANDS = ("LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LAZY_LOAD_DYLIB",
                  "LC_LOAD_UPWARD_DYLIB")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def pd_api(header):
    """The names m_pd.h declares EXTERN: functions and variables."""
    text = re.sub(r"/\*.*?\*/", " ", open(header).read(), flags=re.S)
    names = set()
    for decl in re.findall(r"\bEXTERN\b([^;{]*);", text):
        m = re.match(r"[^(]*?\(\s*\*\s*(\w+)\s*\)", decl) or re.match(r"[^(]*?(\w+)\s*\(", decl)
        if m:
            names.add("_" + m.group(1))
        else:  # variables, perhaps several: EXTERN t_symbol s_float, s_signal;
            names.update("_" + n for n in re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*(?:,|$)", decl))
    return names


def load_commands(path, arch):
    """The load commands of one slice, as lists of their lines."""
    out = run(OBJDUMP, "--macho", "--private-headers", "--arch=" + arch, path)
    commands = []
    for block in re.split(r"\nLoad command \d+\n", out)[1:]:
        commands.append(block.strip().splitlines())
    return out, commands


def field(lines, name):
    for line in lines:
        words = line.split()
        if len(words) >= 2 and words[0] == name:
            return words[1]
    return None


def slices(path):
    """The fat file's slices: {arch: (offset, size)}, from its header."""
    data = open(path, "rb").read()
    magic, count = struct.unpack(">II", data[:8])
    if magic != 0xCAFEBABE:
        return {}
    cpus = {0x01000007: "x86_64", 0x0100000C: "arm64"}
    found = {}
    for i in range(count):
        cpu, _, offset, size, _ = struct.unpack(">iiIII", data[8 + 20 * i:28 + 20 * i])
        found[cpus.get(cpu, hex(cpu))] = (offset, size)
    return found


def signature_problem(data, dataoff, datasize):
    """None if the ad-hoc signature at dataoff covers the slice up to it
    with matching page hashes, else what is wrong."""
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack(">III", blob[:12])
    if magic != 0xFADE0CC0:
        return "no signature blob"
    for i in range(count):
        kind, offset = struct.unpack(">II", blob[12 + 8 * i:20 + 8 * i])
        if kind != 0:  # the code directory
            continue
        cd = blob[offset:]
        (magic, _, _, flags, hash_offset, _, _, slots, limit, hash_size, hash_type, _,
         page_log2) = struct.unpack(">IIIIIIIIIBBBB", cd[:40])
        if magic != 0xFADE0C02:
            return "no code directory"
        if hash_type != 2 or hash_size != 32:
            return "code directory not of SHA-256 hashes"
        if not flags & 0x2:
            return "signature not ad hoc"
        if limit != dataoff:
            return "signature covers %d bytes, the code ends at %d" % (limit, dataoff)
        page = 1 << page_log2
        for slot in range(slots):
            start = slot * page
            want = cd[hash_offset + 32 * slot:hash_offset + 32 * (slot + 1)]
            if hashlib.sha256(data[start:min(start + page, limit)]).digest() != want:
                return "page %d (bytes %d..) changed after signing" % (slot, start)
        if slots * page < limit:
            return "signature does not cover the whole code"
        return None
    return "no code directory"


def check_slice(path, arch, setup, api, forbidden_paths, span):
    problems = []
    header, commands = load_commands(path, arch)
    m = re.search(r"MH_MAGIC_64\s+(\S+)\s+\S+\s+\S+\s+(\S+)", header)
    if not m or m.group(1) != ARCHS[arch]:
        problems.append("not of architecture %s" % arch)
    if not m or m.group(2) != "BUNDLE":
        problems.append("not a bundle (%s)" % (m.group(2) if m else "no header"))

    exports = [l.split()[-1] for l in run(OBJDUMP, "--macho", "--exports-trie", "--arch=" + arch, path).splitlines()
               if l.startswith("0x")]
    if exports != [setup]:
        shown = ", ".join(exports[:5]) + (", ... (%d)" % len(exports) if len(exports) > 5 else "")
        problems.append("exports [%s], not only %s" % (shown, setup))

    for line in run(NM, "-m", "--undefined-only", "--arch=" + arch, path).splitlines():
        m = re.match(r"\s*\(undefined\) (?:weak )?external (\S+) \((.*)\)$", line)
        if not m:
            problems.append("an undefined symbol not understood: %s" % line.strip())
            continue
        name, source = m.groups()
        if COMPILER_RT.match(name):
            problems.append("imports %s, from compiler-rt, which a Pd process on macOS does not have" % name)
        elif source == "dynamically looked up":
            if name not in api:
                problems.append("looks up %s, which is not Pd's" % name)
        elif source != "from libSystem":
            problems.append("imports %s %s" % (name, source))

    names = [field(c, "cmd") for c in commands]
    dylibs = [field(c, "name") for c in commands if field(c, "cmd") in DYLIB_COMMANDS]
    if dylibs != [LIBSYSTEM]:
        problems.append("loads %s, not libSystem alone" % dylibs)
    if "LC_RPATH" in names:
        problems.append("has an rpath")

    target = None
    for c in commands:
        if field(c, "cmd") == "LC_BUILD_VERSION":
            target = field(c, "minos")
        elif field(c, "cmd") == "LC_VERSION_MIN_MACOSX":
            target = field(c, "version")
    if target is None:
        problems.append("no deployment target")
    elif tuple(int(x) for x in target.split(".")[:2]) > MAX_TARGET[arch]:
        problems.append("deployment target %s, above %d.%d" % ((target,) + MAX_TARGET[arch]))

    data = open(path, "rb").read()[span[0]:span[0] + span[1]]
    for p in forbidden_paths:
        if p.encode() in data:
            problems.append("holds the build machine's path %s" % p)

    signatures = [c for c in commands if field(c, "cmd") == "LC_CODE_SIGNATURE"]
    if arch == "arm64":
        if not signatures:
            problems.append("not signed (Apple silicon loads no unsigned code)")
        else:
            why = signature_problem(data, int(field(signatures[0], "dataoff")), int(field(signatures[0], "datasize")))
            if why:
                problems.append("code signature broken: %s" % why)
    return problems


def check(path, api, forbidden_paths):
    name = os.path.basename(path)
    if not name.endswith(".d_fat"):
        return ["%s: not named <class>.d_fat" % name]
    setup = "_" + name[:-len(".d_fat")].replace("~", "_tilde") + "_setup"
    found = slices(path)
    if sorted(found) != sorted(ARCHS):
        return ["%s: holds [%s], not x86_64 and arm64" % (name, " ".join(sorted(found)) or "no fat header")]
    problems = []
    for arch in ARCHS:
        problems += ["%s (%s): %s" % (name, arch, p)
                     for p in check_slice(path, arch, setup, api, forbidden_paths, found[arch])]
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pd-header", required=True, help="Pd's m_pd.h: the API the externals may look up")
    ap.add_argument("--path-of-build", action="append", default=[],
                    help="a path of the build machine that no file may hold (repeatable)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    api = pd_api(args.pd_header)
    paths = [p.rstrip("/") for p in args.path_of_build + ["/usr/include", os.path.expanduser("~")] if p]
    failed = False
    for f in args.files:
        problems = check(f, api, paths)
        for p in problems:
            print("check_macho: " + p, file=sys.stderr)
        if problems:
            failed = True
        else:
            print("    %s: x86_64 and arm64 bundles, exports only its setup, imports only Pd's API and libSystem, "
                  "targets macOS 10.13 / 11.0, arm64 signed" % os.path.basename(f))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
