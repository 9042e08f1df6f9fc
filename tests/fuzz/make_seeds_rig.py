#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_rig, ovelrig~'s fuzz target
(tests/fuzz/corpus_rig/), in the byte format of harness.h (seeds.py encodes
it).

Run from anywhere: python3 tests/fuzz/make_seeds_rig.py
"""
from seeds import SPECIAL_SAMPLES, args, dsp, message as message_to, run, write

SELECTORS = ["report", "layout", "dsp", "foo", "layout", "report"]


def rig(flags, *a, dist=None):
    """ovelrig~ with flags (1 -el, 2 -inphase, 4 -dist and its numbers)."""
    return bytes([flags]) + args(*a) + (args(*dist) if dist else b"")


def message(obj, selector, *a):
    return message_to(SELECTORS, obj, selector, *a)


seeds = {}
C = {1: 4, 2: 5, 3: 7}
# 5.0 at each order: in place, shared inlets, hostile samples, a tail.
for order in (1, 2, 3):
    ins, outs = C[order], 5
    seeds[f"rig50_{order}"] = (
        bytes([0]) + rig(0, float(order), 0.0, 30.0, -30.0, 110.0, -110.0)
        + dsp(0, 64, [("out", k % outs) for k in range(ins)], outs) + run(0, [("mix", 21)] * ins)
        + dsp(0, 7, ["own"] + [("in", 0)] * (ins - 1), outs) + run(0, [("list", SPECIAL_SAMPLES)])
        + message(0, "report") + dsp(0, 67, ["own"] * ins, outs, place_out=1) + run(0, [("bits", 13)] * ins, twice=True))
# A 3D layout (pairs), in phase; the layout crossfade; distances.
seeds["rig_3d_inphase"] = (
    bytes([0]) + rig(3, 1.0, 0.0, 0.0, 90.0, 0.0, 180.0, 0.0, 270.0, 0.0, 45.0, 45.0, 225.0, 45.0)
    + dsp(0, 64, ["own"] * 4, 6) + run(0, [("mix", 5)] * 4)
    + message(0, "layout", 0.0, 90.0) + run(0, [("mix", 6)] * 4, twice=True))
seeds["rig_dist"] = (
    bytes([0]) + rig(4, 2.0, 0.0, 120.0, 240.0, dist=(2.0, 1.0, 3.5))
    + dsp(0, 63, [("out", 0)] + ["own"] * 4, 3) + run(0, [("ramp", "0", 0.01, True)] * 5, twice=True))
# Bad layouts: none, two at one direction, a word, NaN angles, odd pairs.
seeds["rig_bad"] = (
    bytes([2]) + rig(0, 2.0) + rig(0, 1.0, 30.0, 390.0) + rig(1, 1.0, "nan", 0.0, 0.0)
    + rig(0, 3.0, 0.0, ("three",)))
write("corpus_rig", seeds)
