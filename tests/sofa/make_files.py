#!/usr/bin/python3
"""Writes the SOFA files of the reader's tests (tests/unit/sofa_read_test.cpp)
and the loading fuzz target's seeds into a folder, all derived from Debian's
MIT KEMAR file: two good ones and one broken in each way that a user's file
may be.

  kemar_44k_thinned.sofa     every direction on 10-degree azimuths, 44.1 kHz,
                             mirror-symmetric as KEMAR is
  kemar_48k_asymmetric.sofa  resampled to 48 kHz, thinned to 20-degree
                             azimuths, the right ear 3 dB down and a sample
                             later (no longer mirror-symmetric), the two
                             receivers stored right ear first, as the
                             ReceiverPosition says
  then the broken ones (see BROKEN below).

Usage: make_files.py FOLDER
"""

import os
import struct
import sys
from fractions import Fraction

import h5py
import numpy as np
import scipy.signal

SOFA_PATH = '/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa'
DIM_NAME = 'This is a netCDF dimension but not a netCDF variable. %9d'


def kemar():
    with h5py.File(SOFA_PATH, 'r') as f:
        attrs = {k: v for k, v in f.attrs.items()}
        return (attrs, float(f['Data.SamplingRate'][0]), np.array(f['SourcePosition'][:]),
                np.array(f['Data.IR'][:]), np.array(f['ReceiverPosition'][:]))


def text(obj, name, value):
    """A text attribute as netCDF writes it and readers expect: a
    fixed-length, null-terminated ASCII string."""
    value = value.decode() if isinstance(value, bytes) else str(value)
    data = value.encode() + b'\0'
    kind = h5py.h5t.C_S1.copy()
    kind.set_size(len(data))
    kind.set_strpad(h5py.h5t.STR_NULLTERM)
    attr = h5py.h5a.create(obj.id, name.encode(), kind, h5py.h5s.create(h5py.h5s.SCALAR))
    attr.write(np.array(data, dtype='S%d' % len(data)), mtype=kind)


def write(path, attrs, rate, positions, ir, receivers, omit=(), dims=None, rate_value=None, extra=None):
    """A SOFA file as netCDF-4 lays it out, as far as readers look: the
    dimensions as scales named by their size, the variables, the global
    attributes. `extra`, if given, is called with the open file last."""
    M, R, N = ir.shape
    sizes = {'I': 1, 'C': 3, 'R': R, 'E': 1, 'N': N, 'M': M, 'S': 0}
    sizes.update(dims or {})
    with h5py.File(path, 'w', libver=('v108', 'v108'), track_order=True) as f:
        for k, v in attrs.items():
            text(f, k, v)
        for name, n in sizes.items():
            d = f.create_dataset(name, (n,), dtype='>f4')
            text(d, 'CLASS', 'DIMENSION_SCALE')
            text(d, 'NAME', DIM_NAME % n)
        def var(name, data, **extra):
            if name in omit:
                return
            # Contiguous: libmysofa 1.3.3 misreads the deflated chunks that
            # h5py writes (the values come back wrong), though it reads
            # those of netCDF's files, such as Debian's KEMAR file.
            d = f.create_dataset(name, data=data)
            for k, v in extra.items():
                text(d, k, v)
        var('ListenerPosition', np.zeros((1, 3)), Type='cartesian', Units='metre')
        var('ListenerUp', np.array([[0.0, 0.0, 1.0]]))
        var('ListenerView', np.array([[1.0, 0.0, 0.0]]), Type='cartesian', Units='metre')
        var('ReceiverPosition', receivers, Type='cartesian', Units='metre')
        var('SourcePosition', positions, Type='spherical', Units='degree, degree, metre')
        var('EmitterPosition', np.zeros((1, 3, 1)), Type='cartesian', Units='metre')
        var('Data.IR', ir)
        var('Data.SamplingRate', np.array([rate if rate_value is None else rate_value]), Units='hertz')
        var('Data.Delay', np.zeros((1, R)))
        if extra:
            extra(f)


def main(argv):
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    attrs, rate, positions, ir, receivers = kemar()
    tens = np.flatnonzero(np.isclose(np.mod(positions[:, 0], 10.0), 0.0) | np.isclose(np.mod(positions[:, 0], 10.0), 10.0))
    write(os.path.join(out, 'kemar_44k_thinned.sofa'), attrs, rate, positions[tens], ir[tens], receivers)

    twenties = np.flatnonzero(np.isclose(np.mod(positions[:, 0] + 1e-9, 20.0), 0.0, atol=1e-6))
    ratio = Fraction(48000, int(rate))
    resampled = scipy.signal.resample_poly(ir[twenties], ratio.numerator, ratio.denominator, axis=2) / float(ratio)
    left, right = resampled[:, 0, :], resampled[:, 1, :]
    right = np.concatenate([np.zeros((len(twenties), 1)), right[:, :-1]], axis=1) * 10 ** (-3 / 20)
    swapped = np.stack([right, left], axis=1)
    write(os.path.join(out, 'kemar_48k_asymmetric.sofa'), attrs, 48000.0, positions[twenties], swapped,
          receivers[::-1].copy())

    # The broken ones, each from the thinned 44.1 kHz set.
    small = (attrs, rate, positions[tens], ir[tens], receivers)
    good = os.path.join(out, 'kemar_44k_thinned.sofa')
    with open(good, 'rb') as f:
        data = f.read()
    with open(os.path.join(out, 'truncated.sofa'), 'wb') as f:
        f.write(data[:len(data) // 2])
    with open(os.path.join(out, 'not_hdf5.sofa'), 'w') as f:
        f.write('This is not a SOFA file.\n' * 40)
    other = dict(attrs)
    other['SOFAConventions'] = 'GeneralFIR'
    write(os.path.join(out, 'other_convention.sofa'), other, *small[1:])
    write(os.path.join(out, 'no_data_ir.sofa'), *small, omit=('Data.IR',))
    one = small[3][:, :1, :]
    write(os.path.join(out, 'one_ear.sofa'), attrs, rate, small[2], one, receivers[:1].copy())
    for name, value in (('nan', np.nan), ('inf', np.inf)):
        bad = small[3].copy()
        bad[7, 1, 40] = value
        write(os.path.join(out, name + '.sofa'), attrs, rate, small[2], bad, receivers)
    write(os.path.join(out, 'zero_length.sofa'), attrs, rate, small[2], small[3][:, :, :0], receivers)
    many = 1000000
    write(os.path.join(out, 'million_directions.sofa'), attrs, rate,
          np.stack([np.linspace(0, 360, many, endpoint=False), np.zeros(many), np.ones(many)], axis=1),
          np.zeros((many, 2, 1)), receivers)
    long = np.zeros((2, 2, 1000000))
    long[:, :, 0] = 1.0
    write(os.path.join(out, 'million_taps.sofa'), attrs, rate, small[2][:2], long, receivers)
    write(os.path.join(out, 'rate_zero.sofa'), *small, rate_value=0.0)
    # An attribute whose dataspace claims 10^6 x 10^6 elements: written as
    # 7 x 11 integers, then its two dimensions (8-byte words, side by side
    # in the dataspace message) overwritten. Each integer is skipped, not
    # read, so the elements run on past the file's end: the reader must
    # refuse the attribute at once, not step through them.
    huge = os.path.join(out, 'huge_attribute.sofa')
    write(huge, *small, extra=lambda f: f['ListenerUp'].attrs.create('Huge', np.zeros((7, 11), dtype='<i4')))
    with open(huge, 'rb') as f:
        data = f.read()
    dims = struct.pack('<QQ', 7, 11)
    if data.count(dims) not in (1, 2):
        sys.exit('make_files.py: the huge attribute\'s dimensions are not where expected')
    with open(huge, 'wb') as f:
        f.write(data.replace(dims, struct.pack('<QQ', 1000000, 1000000)))


if __name__ == '__main__':
    main(sys.argv)
