#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_rotator, the scene rotator's fuzz target
(tests/fuzz/corpus_rotator/), in the byte format of harness.h (seeds.py
encodes it).

Run from anywhere: python3 tests/fuzz/make_seeds_rotator.py
"""
from seeds import SPECIAL_SAMPLES, args, dsp, dsp_m, message as message_to, run, with_m, write

SELECTORS = ["yaw", "pitch", "roll", "ypr", "az", "dsp", "foo", ""]
CHANNELS = {"1": 4, "2": 5, "3": 7}


def rotator(*a):
    return args(*a)


def message(obj, selector, *a):
    return message_to(SELECTORS, obj, selector, *a)


seeds = {}

# Each order at rest, then turned and gliding: outlets on their own inlets
# and on other channels' (the staged path), blocks that end inside the
# glide and after it, hostile samples; bad and huge angles; pitch and roll
# at orders 2 and 3, refused.
for order in ("1", "2", "3"):
    C = CHANNELS[order]
    seeds[f"rotator_{order}"] = (
        bytes([0]) + rotator(order)
        + dsp(0, 64, [("out", k) for k in range(C)], C) + run(0, [("mix", 3)] * C)
        + message(0, "yaw", 0.25) + run(0, [("mix", 4)] * C, twice=True)
        + message(0, "ypr", 0.1, 0.2) + message(0, "roll", "-0.25")
        + dsp(0, 67, [("out", C - 1 - k) for k in range(C)], C) + run(0, [("bits", 7)] * C, twice=True)
        + message(0, "pitch", "nan") + message(0, "yaw", "1e38")
        + dsp(0, 1, ["own"] * C, C) + run(0, [("list", SPECIAL_SAMPLES)] * C, twice=True)
        + dsp(0, 250, ["own"] + [("in", 0)] * (C - 1), C) + run(0, [("mix", 9)]))
seeds["rotator_args"] = (
    bytes([2]) + rotator("nan") + rotator("3.999") + rotator(("three",))
    + message(0, "ypr", "inf", 0.3) + message(1, "pitch", 0.1) + message(1, "az", 1)
    + dsp(1, 9, ["own"] * 7, 7) + run(1, [("const", "-0")] * 7)
    + dsp(0, 0, ["own"] * 4, 4) + run(0, []))
# With -m: one signal in and one out, in place, turned; then fewer
# channels, more, and one.
for order in ("1", "2", "3"):
    seeds[f"rotator_m_{order}"] = (
        bytes([0]) + with_m(rotator(order), False)
        + dsp_m(0, 64, [("right", "out", 0)], 1) + run(0, [("mix", 3)])
        + message(0, "yaw", 0.25) + run(0, [("mix", 4)], twice=True)
        + dsp_m(0, 67, [(("fewer", 1),)], 1) + run(0, [("bits", 7)])
        + dsp_m(0, 9, [(("more", 1),)], 1) + run(0, [("mix", 8)])
        + dsp_m(0, 1, [("one",)], 1) + run(0, [("list", SPECIAL_SAMPLES)]))
write("corpus_rotator", seeds)
