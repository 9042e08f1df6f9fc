#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus (tests/fuzz/corpus/) in the byte
format that fuzz_plugins.cpp reads: the interesting cases spelled out, so that
every fuzz run starts from them. Seeds with long blocks go to
tests/fuzz/long/ instead: they run once with the seeds, but a fuzz run does
not start from them, since each costs dozens of short inputs and the fuzzer's
variations of it keep its long blocks. Reproducers of findings are added to
the corpus as they are (crash-* files), not through this script; when the
byte format changes, they are re-encoded to take the same steps (compare
OVEL_FUZZ_TRACE=1 before and after).

Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
OUT_LONG = os.path.join(HERE, "long")

# Indices into the target's tables.
SPECIAL = {"0": 0, "-0": 1, "1": 2, "2": 3, "3": 4, "4": 5, "-1": 6, "2.9": 7, "3.999": 8,
           "0.25": 9, "0.5": 10, "-0.25": 11, "1e10": 12, "-1e10": 13, "2^32": 14,
           "2^31": 15, "-2^31-256": 16, "2^31-128": 17, "nan": 18, "-nan": 19, "inf": 20,
           "-inf": 21, "1e-40": 22, "-1e-45": 23, "flt_min": 24, "flt_max": 25,
           "-flt_max": 26, "1e38": 27, "1e30": 28, "2^24+1": 29, "1e-7": 30, "65536.5": 31}
HEADS = ["mono", "stereo", "quad", "pent", "hex", "oct", "cube", "Mono", "QUAD", "three", "",
         "8", "quadraphonic", "oct quad", "-", "$1"]
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 997, 998, 999, 1000, 1001, 4096, 8000]
FILL = ["x", "o", " ", "\\", "*", ";", "\xff", "0"]
SELECTORS = ["az", "el", "dsp", "foo", "float", ""]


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
    """Arguments: numbers (float or special name prefixed with '#') or
    symbols given as (head, length, fill) tuples."""
    out = bytes([len(items)])
    for a in items:
        if isinstance(a, tuple):
            out += b"\1" + sym(*a)
        else:
            out += b"\0" + num(a)
    return out


def panner(*a):
    return b"\1" + args(*a)


def decoder(*a):
    return b"\0" + args(*a)


def converter(to_ambix, *a):
    """ovel2ambix~ (to_ambix) or ambix2ovel~: bits 1 and 2 of the kind byte."""
    return (b"\2" if to_ambix else b"\4") + args(*a)


def binaural(*a):
    """ovelbin~: bits 1 and 2 of the kind byte both set."""
    return b"\6" + args(*a)


# The binaural decoder's selectors and sample rates, as the target lists them.
BINAURAL_SELECTORS = ["yaw", "az", "dsp", "foo", "float", ""]
RATES = [44100, 48000, 22050, 96000, 12345, 192000, 32000, 176400, 88200, 44100.5]


def binaural_message(obj, selector, *a):
    return bytes([obj << 2 | 0, BINAURAL_SELECTORS.index(selector)]) + args(*a)


def binaural_dsp(obj, n, sharing, rate):
    return dsp(obj, n, sharing, 2) + bytes([RATES.index(rate)])


def binaural_run(obj, fills, pick=0x00050003):
    """A block, and the 4 bytes that pick the samples checked."""
    return run(obj, fills) + struct.pack("<I", pick)


def message(obj, selector, *a):
    return bytes([obj << 2 | 0, SELECTORS.index(selector)]) + args(*a)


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


def run(obj, fills, twice=False):
    """fills: one per distinct inlet buffer, in inlet order:
    ('const', v), ('ramp', start, step, specials), ('mix', seed),
    ('bits', seed), ('list', [16 values])."""
    out = bytes([obj << 2 | 2 | (0x80 if twice else 0)])
    for f in fills:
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


LAYOUT_INLETS = {"mono": 4, "stereo": 4, "quad": 4, "cube": 4, "pent": 5, "hex": 5, "oct": 7}
LAYOUT_OUTLETS = {"mono": 1, "stereo": 2, "quad": 4, "cube": 8, "pent": 5, "hex": 6, "oct": 8}
PANNER_OUTLETS = {"1": 4, "2": 5, "3": 7}
SPECIAL_SAMPLES = ["nan", "inf", "-inf", "1e-40", "-1e-45", "flt_max", "-flt_max", "-0",
                   "0", "1", "1e38", "flt_min", "65536.5", "-nan", "1e30", 0.125]

seeds = {}
long_seeds = {}

# Each layout: in place (inlet 1 shares outlet 1), a block with a tail after
# the groups, hostile samples, an empty block, and blocks of 256 and 257 with
# the outlets a little above the inlets in the page (the decoder goes from
# the end) and a little below (from the start).
for name, inlets in LAYOUT_INLETS.items():
    outs = LAYOUT_OUTLETS[name]
    seeds[f"decoder_{name}"] = (
        bytes([0]) + decoder((name,))
        + dsp(0, 64, [("out", 0)] + ["own"] * (inlets - 1), outs) + run(0, [("mix", 11)] * inlets)
        + dsp(0, 7, ["own"] + [("in", 0)] * (inlets - 1), outs) + run(0, [("list", SPECIAL_SAMPLES)])
        + dsp(0, 0, ["own"] * inlets, outs) + run(0, [("bits", 5)] * inlets)
        + dsp(0, 256, ["own"] * inlets, outs, place_out=2, place_in=0) + run(0, [("bits", 9)] * inlets)
        + dsp(0, 257, ["own"] * inlets, outs, place_out=0, place_in=2) + run(0, [("mix", 9)] * inlets))

# Sums that overflow to infinity, and denormals.
seeds["decoder_huge_and_denormal"] = (
    bytes([1]) + decoder(("cube",)) + decoder(("oct",))
    + dsp(0, 16, ["own"] * 4, 8) + run(0, [("const", "flt_max")] * 4)
    + dsp(1, 16, ["own"] * 7, 8) + run(1, [("const", "1e-40")] * 7))

# Creation arguments a patch author may type.
seeds["decoder_args"] = (
    bytes([2]) + decoder(("quad", 4096, "x")) + decoder(("oct quad",)) + decoder("1", "2", "3"))
seeds["decoder_args_2"] = (
    bytes([2]) + decoder(("oct",), ("quad",)) + decoder(("QUAD",)) + decoder(("", 8000, ";")))
seeds["panner_args"] = (
    bytes([2]) + panner(("three",)) + panner("nan") + panner("1e10")
    + dsp(0, 4, ["own"] * 3, 4) + run(0, [("mix", 3)] * 3))
seeds["panner_args_2"] = (
    bytes([2]) + panner("2.9") + panner("2^32") + panner("-1e10")
    + dsp(0, 4, ["own"] * 3, 5) + run(0, [("mix", 3)] * 3))
seeds["panner_args_3"] = (
    bytes([2]) + panner("inf") + panner("3.999") + panner("2^31-128")
    + dsp(1, 4, ["own"] * 3, 7) + run(1, [("mix", 3)] * 3))

# Each order: messages of every kind, then ramps (signal steering), NaN
# steering, constant steering (message steering), in place over several
# chunks and a tail, an empty block.
for order, outs in PANNER_OUTLETS.items():
    seeds[f"panner_order{order}"] = (
        bytes([0]) + panner(order)
        + message(0, "az", "0.25") + message(0, "el", "0.5")
        + dsp(0, 64, ["own"] * 3, outs)
        + run(0, [("mix", 1), ("ramp", "0", 0.001, False), ("const", "0")])
        + run(0, [("mix", 2), ("ramp", "0", 0.001, True), ("ramp", "0.5", 0.0001, True)])
        + message(0, "el") + message(0, "az", "nan") + message(0, "el", "inf")
        + run(0, [("mix", 3), ("const", "nan"), ("const", "nan")])
        + message(0, "el", "1") + message(0, "az", "1e38")
        + dsp(0, 261, [("out", 0), ("out", 1), ("in", 0)], outs)
        + run(0, [("mix", 4), ("ramp", "-0.25", 1e-5, False)], twice=True)
        + dsp(0, 0, ["own"] * 3, outs) + run(0, [("bits", 8)] * 3))

# What a patch author may mistype in messages: words, extra numbers, other
# selectors, a [dsp( box.
seeds["panner_mistyped_messages"] = (
    bytes([0]) + panner("1")
    + message(0, "az", ("three",)) + message(0, "el", "1", "2") + message(0, "foo", "1")
    + message(0, "dsp") + message(0, "az", ("mono", 4096, "x")) + message(0, "float", "1")
    + message(0, "el", "-inf") + message(0, "az", "flt_max")
    + dsp(0, 5, ["own"] * 3, 4) + run(0, [("list", SPECIAL_SAMPLES)] * 3))

# Block lengths around the groups, the chunks and 256, on two objects at once.
seeds["block_lengths"] = (
    bytes([1]) + panner("3") + decoder(("hex",))
    + b"".join(dsp(0, n, ["own"] * 3, 7) + run(0, [("mix", n)] * 3)
               + dsp(1, n, [("out", 0)] * 5, 6) + run(1, [("bits", n)])
               for n in (1, 3, 4, 5, 7, 8, 9, 63, 64, 65, 255, 257)))

# The converters of each order: an outlet on an inlet's buffer (in place),
# inlets sharing one buffer, hostile samples, a tail after the groups, an
# empty block; and creation numbers beyond every integer, NaN, a word.
OURS = {"1": 4, "2": 5, "3": 7}
ACNS = {"1": 4, "2": 9, "3": 16}
for order in ("1", "2", "3"):
    for to_ambix, name in ((True, "ovel2ambix"), (False, "ambix2ovel")):
        ins, outs = (OURS[order], ACNS[order]) if to_ambix else (ACNS[order], OURS[order])
        seeds[f"{name}_{order}"] = (
            bytes([0]) + converter(to_ambix, order)
            + dsp(0, 64, [("out", k % outs) for k in range(ins)], outs) + run(0, [("mix", 21)] * ins)
            + dsp(0, 7, ["own"] + [("in", 0)] * (ins - 1), outs) + run(0, [("list", SPECIAL_SAMPLES)])
            + dsp(0, 0, ["own"] * ins, outs) + run(0, [("bits", 5)] * ins)
            + dsp(0, 67, ["own"] * ins, outs, place_out=1) + run(0, [("bits", 13)] * ins, twice=True))
seeds["converter_args"] = (
    bytes([2]) + converter(True, "nan") + converter(False, "1e38") + converter(True, ("three",))
    + dsp(0, 5, ["own"] * 4, 4) + run(0, [("mix", 3)] * 4)
    + message(1, "az", "1") + message(1, "dsp"))
seeds["converter_args_2"] = (
    bytes([2]) + converter(False, "-inf") + converter(True, "3.999") + converter(False, "2^31")
    + dsp(1, 9, ["own"] * 7, 16) + run(1, [("const", "-0")] * 7))
# The binaural decoder, each order: blocks of 64 at 44.1 kHz, of 1 and 7 at
# 48 and 192 kHz, in place, hostile samples, a turn of the head, NaN and
# huge turns, a rate without filters, an empty block.
for order, inlets in (("1", 4), ("2", 5), ("3", 7)):
    seeds[f"binaural_order{order}"] = (
        bytes([0]) + binaural(order)
        + binaural_dsp(0, 64, ["own"] * inlets, 44100) + binaural_run(0, [("mix", 1)] * inlets)
        + binaural_run(0, [("mix", 2)] * inlets)
        + binaural_dsp(0, 1, [("out", 0)] + ["own"] * (inlets - 1), 48000)
        + b"".join(binaural_run(0, [("mix", k)] * inlets) for k in range(6))
        + binaural_dsp(0, 7, ["own"] * inlets, 192000) + binaural_run(0, [("list", SPECIAL_SAMPLES)] * inlets)
        + binaural_message(0, "yaw", "0.25") + binaural_message(0, "yaw", "nan")
        + binaural_message(0, "yaw", "1e38") + binaural_message(0, "az", "1")
        + binaural_run(0, [("bits", 3)] * inlets)
        + binaural_dsp(0, 63, ["own"] * inlets, 12345) + binaural_run(0, [("mix", 4)] * inlets)
        + binaural_dsp(0, 0, ["own"] * inlets, 44100.5) + binaural_run(0, [("mix", 5)] * inlets))
seeds["binaural_args"] = (
    bytes([2]) + binaural(("three",)) + binaural("2.9") + binaural("1e10")
    + binaural_dsp(0, 16, ["own"] * 5, 32000) + binaural_run(0, [("const", "1e30")] * 5))

# Long blocks, rare in the fuzzer's inputs (and up to 8192 samples of them
# in all per input): the longest of all on each object, and two that add up
# to it, in place.
long_seeds["long_panner"] = (
    bytes([0]) + panner("2")
    + dsp(0, 8192, ["own"] * 3, 5, place_out=1)
    + run(0, [("mix", 5), ("ramp", "0", 1e-4, True), ("const", "0.25")]))
long_seeds["long_decoder"] = (
    bytes([0]) + decoder(("oct",)) + dsp(0, 8192, ["own"] * 7, 8, place_out=3) + run(0, [("bits", 6)] * 7))
long_seeds["long_in_place"] = (
    bytes([1]) + panner("3") + decoder(("cube",))
    + dsp(0, 4095, [("out", 0), ("out", 1), ("in", 0)], 7) + run(0, [("bits", 7), ("mix", 8)])
    + dsp(1, 4097, [("out", k) for k in range(4)], 8) + run(1, [("mix", 12)] * 4))
long_seeds["long_binaural"] = (
    bytes([0]) + binaural("3") + binaural_dsp(0, 4096, ["own"] * 7, 96000)
    + binaural_run(0, [("mix", 6)] * 7) + binaural_run(0, [("mix", 7)] * 7))

for out, written in ((OUT, seeds), (OUT_LONG, long_seeds)):
    os.makedirs(out, exist_ok=True)
    for name, data in written.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(written)} seeds in {out}")
