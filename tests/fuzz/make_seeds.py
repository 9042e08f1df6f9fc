#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_plugins, the panner's and the decoder's
fuzz target (tests/fuzz/corpus/, and tests/fuzz/long/ for the seeds with
long blocks), in the byte format of harness.h (seeds.py encodes it; see
there for how reproducers follow a change of format). The other targets'
seeds: make_seeds_*.py.

Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
from seeds import SPECIAL_SAMPLES, args, dsp, dsp_m, message as message_to, run, with_m, write

SELECTORS = ["az", "el", "dsp", "foo", "float", ""]


def panner(*a):
    return b"\1" + args(*a)


def decoder(*a):
    return b"\0" + args(*a)


def message(obj, selector, *a):
    return message_to(SELECTORS, obj, selector, *a)


LAYOUT_INLETS = {"mono": 4, "stereo": 4, "quad": 4, "cube": 4, "pent": 5, "hex": 5, "oct": 7}
LAYOUT_OUTLETS = {"mono": 1, "stereo": 2, "quad": 4, "cube": 8, "pent": 5, "hex": 6, "oct": 8}
PANNER_OUTLETS = {"1": 4, "2": 5, "3": 7}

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
# With -m: each decoder layout as one signal in and one out, in place, then
# with fewer channels, more, and one (each change of count one error line);
# the panner of each order with its steering as single signals.
for name, inlets in LAYOUT_INLETS.items():
    outs = LAYOUT_OUTLETS[name]
    seeds[f"decoder_m_{name}"] = (
        bytes([0]) + with_m(decoder((name,)), True)
        + dsp_m(0, 64, [("right", "out", 0)], 1) + run(0, [("mix", 11)])
        + dsp_m(0, 7, [(("fewer", 1),)], 1) + run(0, [("list", SPECIAL_SAMPLES)])
        + dsp_m(0, 7, [(("fewer", 1),)], 1) + run(0, [("mix", 3)])
        + dsp_m(0, 9, [(("more", 1),)], 1) + run(0, [("bits", 5)])
        + dsp_m(0, 0, [("one",)], 1) + run(0, [("mix", 2)])
        + dsp_m(0, 256, [("right",)], 1, place=2) + run(0, [("bits", 9)]))
for order, outs in PANNER_OUTLETS.items():
    seeds[f"panner_m_{order}"] = (
        bytes([0]) + with_m(panner(order), True, at=1)
        + dsp_m(0, 64, [("right", "out", 0), ("right",), ("in", 1)], 1) + run(0, [("mix", 5), ("ramp", 0, 0.001, True)])
        + message(0, "az", 0.25)
        + dsp_m(0, 17, [("right",), ("more",), ("one",)], 1) + run(0, [("mix", 6), ("mix", 7), ("const", 0.5)]))
write("corpus", seeds)
write("long", long_seeds)
