#!/usr/bin/python3
"""Writes the seed corpus of fuzz_sofa, the SOFA loading path's fuzz target
(tests/fuzz/corpus_sofa/): SOFA files small enough for the fuzzer (a few KB),
laid out as tests/sofa/make_files.py writes them: a good one of eight
directions, an asymmetric one, and one broken in each way the reader checks.
Beside them, not written here: the inputs on which the fuzzer found a fault,
kept as found (found_*.sofa; found_attribute_dimensions.sofa made libmysofa
step through an attribute of 2^64 elements, scripts/patches/).

Run from anywhere: /usr/bin/python3 tests/fuzz/make_seeds_sofa.py
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'sofa'))
from make_files import write  # noqa: E402

ATTRS = {'Conventions': 'SOFA', 'SOFAConventions': 'SimpleFreeFieldHRIR', 'DataType': 'FIR'}
RECEIVERS = np.array([[[0.0], [0.09], [0.0]], [[0.0], [-0.09], [0.0]]])


def head(taps=8):
    """Eight directions (six on the horizon, the poles) and a plausible pair
    of responses for each: a click, earlier and louder on the near side."""
    az = np.array([0, 60, 120, 180, 240, 300, 0, 0], dtype=float)
    el = np.array([0, 0, 0, 0, 0, 0, 90, -90], dtype=float)
    ir = np.zeros((8, 2, taps))
    for m in range(8):
        side = np.sin(np.radians(az[m])) * np.cos(np.radians(el[m]))
        ir[m, 0, 1 if side >= 0 else 2] = 1.0 + 0.5 * side
        ir[m, 1, 2 if side >= 0 else 1] = 1.0 - 0.5 * side
    return np.stack([az, el, np.ones(8)], axis=1), ir


def main():
    out = os.path.join(HERE, 'corpus_sofa')
    os.makedirs(out, exist_ok=True)
    positions, ir = head()
    seeds = {
        'good': (ATTRS, 8000.0, positions, ir, RECEIVERS, {}),
        'asymmetric': (ATTRS, 8000.0, positions, ir * np.array([1.0, 0.7])[None, :, None], RECEIVERS, {}),
        'other_convention': (dict(ATTRS, SOFAConventions='GeneralFIR'), 8000.0, positions, ir, RECEIVERS, {}),
        'no_data_ir': (ATTRS, 8000.0, positions, ir, RECEIVERS, {'omit': ('Data.IR',)}),
        'one_ear': (ATTRS, 8000.0, positions, ir[:, :1], RECEIVERS[:1], {}),
        'zero_length': (ATTRS, 8000.0, positions, ir[:, :, :0], RECEIVERS, {}),
        'rate_zero': (ATTRS, 8000.0, positions, ir, RECEIVERS, {'rate_value': 0.0}),
    }
    nan = ir.copy()
    nan[3, 1, 2] = np.nan
    seeds['nan'] = (ATTRS, 8000.0, positions, nan, RECEIVERS, {})
    for name, (attrs, rate, pos, data, receivers, extra) in seeds.items():
        write(os.path.join(out, name + '.sofa'), attrs, rate, pos, data, receivers, **extra)
    with open(os.path.join(out, 'good.sofa'), 'rb') as f:
        good = f.read()
    with open(os.path.join(out, 'truncated.sofa'), 'wb') as f:
        f.write(good[:len(good) // 2])


if __name__ == '__main__':
    main()
