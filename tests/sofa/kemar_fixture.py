#!/usr/bin/python3
"""Writes the KEMAR responses that ovelbin~'s filters are designed from into
a small binary file for the run-time design's test (tests/unit/magls_test.cpp):

    int32 count, int32 taps, float64 rate,
    float64 azimuth[count], float64 elevation[count]   (degrees, SOFA's),
    float64 left[count][taps], float64 right[count][taps]

Usage: kemar_fixture.py OUTPUT [SOFA]
"""

import sys

import h5py
import numpy as np

SOFA_PATH = '/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa'


def main(argv):
    path = argv[2] if len(argv) > 2 else SOFA_PATH
    with h5py.File(path, 'r') as sofa:
        rate = float(sofa['Data.SamplingRate'][0])
        positions = np.array(sofa['SourcePosition'][:], dtype=np.float64)
        responses = np.array(sofa['Data.IR'][:], dtype=np.float64)
    count, _, taps = responses.shape
    with open(argv[1], 'wb') as out:
        out.write(np.array([count, taps], dtype='<i4').tobytes())
        out.write(np.array([rate], dtype='<f8').tobytes())
        out.write(np.ascontiguousarray(positions[:, 0], dtype='<f8').tobytes())
        out.write(np.ascontiguousarray(positions[:, 1], dtype='<f8').tobytes())
        out.write(np.ascontiguousarray(responses[:, 0, :], dtype='<f8').tobytes())
        out.write(np.ascontiguousarray(responses[:, 1, :], dtype='<f8').tobytes())


if __name__ == '__main__':
    main(sys.argv)
