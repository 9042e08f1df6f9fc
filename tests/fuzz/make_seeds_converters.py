#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_converters, the AmbiX converters' fuzz
target (tests/fuzz/corpus_converters/), in the byte format of harness.h
(seeds.py encodes it).

Run from anywhere: python3 tests/fuzz/make_seeds_converters.py
"""
from seeds import SPECIAL_SAMPLES, args, dsp, dsp_m, message as message_to, run, with_m, write

SELECTORS = ["az", "el", "yaw", "dsp", "foo", "float", ""]


def converter(to_ambix, *a):
    """ovel2ambix~ (to_ambix) or ambix2ovel~: bit 0 of the kind byte."""
    return (b"\0" if to_ambix else b"\1") + args(*a)


def message(obj, selector, *a):
    return message_to(SELECTORS, obj, selector, *a)


seeds = {}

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
# With -m: one signal in and one out, in place, then fewer channels, more
# and one.
for order in ("1", "2", "3"):
    for to_ambix, name in ((True, "ovel2ambix"), (False, "ambix2ovel")):
        seeds[f"{name}_m_{order}"] = (
            bytes([0]) + with_m(converter(to_ambix, order), True)
            + dsp_m(0, 64, [("right", "out", 0)], 1) + run(0, [("mix", 21)])
            + dsp_m(0, 7, [(("fewer", 1),)], 1) + run(0, [("list", SPECIAL_SAMPLES)])
            + dsp_m(0, 9, [(("more", 2),)], 1) + run(0, [("bits", 5)])
            + dsp_m(0, 5, [("one",)], 1) + run(0, [("mix", 3)]))
write("corpus_converters", seeds)
