#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_binaural, the binaural decoder's fuzz
target (tests/fuzz/corpus_binaural/, and tests/fuzz/long_binaural/ for the
seeds with long blocks), in the byte format of harness.h (seeds.py encodes
it).

Run from anywhere: python3 tests/fuzz/make_seeds_binaural.py
"""
import struct

from seeds import SPECIAL_SAMPLES, args, dsp, dsp_m, message as message_to, run, with_m, write

SELECTORS = ["yaw", "az", "dsp", "foo", "float", ""]
RATES = [44100, 48000, 22050, 96000, 12345, 192000, 32000, 176400, 88200, 44100.5]


def binaural(*a):
    """An object: its creation arguments."""
    return args(*a)


def binaural_message(obj, selector, *a):
    return message_to(SELECTORS, obj, selector, *a)


def binaural_dsp(obj, n, sharing, rate):
    """A chain with its two outlets, then the sample rate."""
    return dsp(obj, n, sharing, 2) + bytes([RATES.index(rate)])


def binaural_run(obj, fills, pick=0x00050003):
    """A block, and the 4 bytes that pick the samples checked."""
    return run(obj, fills) + struct.pack("<I", pick)


seeds = {}
long_seeds = {}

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

# With -m (the rate byte first): one signal in, the ears out; in place,
# then fewer channels, more, and one; a turn.
def binaural_dsp_m(obj, n, groups, rate):
    return bytes([obj << 2 | 1, RATES.index(rate)]) + dsp_m(obj, n, groups, 1)[1:]


for order in ("1", "2", "3"):
    seeds[f"binaural_m_order{order}"] = (
        bytes([0]) + with_m(binaural(order), False)
        + binaural_dsp_m(0, 64, [("right", "out", 0)], 44100) + binaural_run(0, [("mix", 1)])
        + binaural_dsp_m(0, 64, [(("fewer", 1),)], 48000) + binaural_run(0, [("mix", 2)])
        + binaural_message(0, "yaw", "0.25")
        + binaural_dsp_m(0, 7, [(("more", 1),)], 48000) + binaural_run(0, [("bits", 3)])
        + binaural_dsp_m(0, 16, [("one",)], 12345) + binaural_run(0, [("mix", 4)]))

long_seeds["long_binaural"] = (
    bytes([0]) + binaural("3") + binaural_dsp(0, 4096, ["own"] * 7, 96000)
    + binaural_run(0, [("mix", 6)] * 7) + binaural_run(0, [("mix", 7)] * 7))

write("corpus_binaural", seeds)
write("long_binaural", long_seeds)
