"""Encoders of the fuzz targets' byte format (harness.h: the little program
every target reads), for the make_seeds*.py scripts that write each target's
seed corpus: the interesting cases spelled out, so that every fuzz run starts
from them. Seeds with long blocks go to a folder of their own (long*/): they
run once with the seeds, but a fuzz run does not start from them, since each
costs dozens of short inputs and the fuzzer's variations of it keep its long
blocks. Reproducers of findings are added to a corpus as they are (crash-*
files), not through these scripts; when the byte format changes, they are
re-encoded to take the same steps (compare OVEL_FUZZ_TRACE=1 before and
after)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Indices into the harness's tables.
SPECIAL = {"0": 0, "-0": 1, "1": 2, "2": 3, "3": 4, "4": 5, "-1": 6, "2.9": 7, "3.999": 8,
           "0.25": 9, "0.5": 10, "-0.25": 11, "1e10": 12, "-1e10": 13, "2^32": 14,
           "2^31": 15, "-2^31-256": 16, "2^31-128": 17, "nan": 18, "-nan": 19, "inf": 20,
           "-inf": 21, "1e-40": 22, "-1e-45": 23, "flt_min": 24, "flt_max": 25,
           "-flt_max": 26, "1e38": 27, "1e30": 28, "2^24+1": 29, "1e-7": 30, "65536.5": 31}
HEADS = ["mono", "stereo", "quad", "pent", "hex", "oct", "cube", "Mono", "QUAD", "three", "",
         "8", "quadraphonic", "oct quad", "-", "$1"]
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 997, 998, 999, 1000, 1001, 4096, 8000]
FILL = ["x", "o", " ", "\\", "*", ";", "\xff", "0"]

# Samples a block may hold that are likely to break something.
SPECIAL_SAMPLES = ["nan", "inf", "-inf", "1e-40", "-1e-45", "flt_max", "-flt_max", "-0",
                   "0", "1", "1e38", "flt_min", "65536.5", "-nan", "1e30", 0.125]


def special(name):
    return bytes([SPECIAL[name] << 1 | 1])


def raw(value):
    return b"\0" + struct.pack("<f", value)


def num(v):
    """A float argument or sample: a special by name, else raw bits."""
    return special(v) if isinstance(v, str) else raw(v)


def sym(head, length=None, fill="x"):
    h = HEADS.index(head)
    if length is None:
        l = 0
    else:
        l = next(b for b in range(128, 256) if b % len(LENGTHS) == LENGTHS.index(length))
    return bytes([h, l, FILL.index(fill)])


def args(*items):
    """Arguments: numbers (a float, or a special's name) or symbols given as
    (head, length, fill) tuples."""
    out = bytes([len(items)])
    for a in items:
        if isinstance(a, tuple):
            out += b"\1" + sym(*a)
        else:
            out += b"\0" + num(a)
    return out


def message(selectors, obj, selector, *a):
    """A message to object obj: its selector from the target's list."""
    return bytes([obj << 2 | 0, selectors.index(selector)]) + args(*a)


def block_length(n):
    """One byte for 0..79 and 248..262, else 255 and the length."""
    if n < 80:
        return bytes([n])
    if 248 <= n <= 262:
        return bytes([240 + n - 248])
    return b"\xff" + struct.pack("<H", n)


def dsp(obj, n, sharing, outlets, place_out=0, place_in=0):
    """sharing: per inlet, 'own', ('out', k) or ('in', k). Each buffer of its
    own has a place in the page, in steps of 16 bytes: place_out for the
    outlets', place_in for the inlets'."""
    out = bytes([obj << 2 | 1]) + block_length(n) + bytes([place_out]) * outlets
    for s in sharing:
        if s == "own":
            out += bytes([0, place_in])
        elif s[0] == "out":
            out += bytes([s[1] * 3 + 1])
        else:
            out += bytes([s[1] * 3 + 2])
    return out


def with_m(created, kind_byte, at=0):
    """Creation bytes made with -m: where they begin with a kind byte (the
    target has two classes), its bit 1; else (args() alone) the top bit of
    the count byte; then the byte that places -m among the arguments."""
    return bytes([created[0] | (2 if kind_byte else 0x80)]) + created[1:] + bytes([at])


COUNTS = {"right": 0, "fewer": 1, "more": 2, "one": 3}


def dsp_m(obj, n, groups, outlet_groups, place=0):
    """A chain of an object made with -m: groups, per inlet group, (count,)
    for a signal of its own, (count, "out", k) for outlet group k's buffer,
    or ("in", k) for inlet group k's signal; count is "right", "fewer",
    "more" or "one", or (name, x) for how many fewer or more."""
    out = bytes([obj << 2 | 1]) + block_length(n) + bytes([place]) * outlet_groups
    for g in groups:
        if g[0] == "in":
            out += bytes([g[1] * 3 + 2])
            continue
        count, x = (g[0], 0) if isinstance(g[0], str) else g[0]
        code = bytes([COUNTS[count] | x << 2])
        out += bytes([g[2] * 3 + 1]) + code if len(g) > 1 else b"\0" + code + bytes([place])
    return out


def run(obj, fills, twice=False):
    """fills: one per distinct inlet buffer, in inlet order:
    ('const', v), ('ramp', start, step, specials), ('mix', seed),
    ('bits', seed), ('list', [16 values]); twice: two blocks, each
    filled so."""
    out = bytes([obj << 2 | 2 | (0x80 if twice else 0)])
    for f in fills * (2 if twice else 1):
        kind = f[0]
        if kind == "const":
            out += b"\0" + struct.pack("<I", 1) + num(f[1])
        elif kind == "ramp":
            out += bytes([1 | (0x80 if f[3] else 0)]) + struct.pack("<I", 7) + num(f[1]) + num(f[2])
        elif kind == "mix":
            out += b"\2" + struct.pack("<I", f[1])
        elif kind == "bits":
            out += b"\3" + struct.pack("<I", f[1])
        else:
            out += b"\4" + struct.pack("<I", 1) + b"".join(num(v) for v in f[1])
    return out


def write(folder, written):
    """Writes the seeds (name: bytes) into tests/fuzz/<folder>/."""
    out = os.path.join(HERE, folder)
    os.makedirs(out, exist_ok=True)
    for name, data in written.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(written)} seeds in {out}")
