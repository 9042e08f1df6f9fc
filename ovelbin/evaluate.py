#!/usr/bin/python3
"""How close ovelbin~'s filters come to KEMAR's measured responses.

For each order, at 48 and 44.1 kHz, a unit source is encoded as ovelpan~
encodes it (in double) at a measured direction and rendered through the
committed filters; the two ears are compared with KEMAR's measured pair for
that direction, resampled to the rate as the design resampled it:

- ITD error: interaural time difference from the peak of the cross-correlation
  of the two ears low-passed at 1 kHz and at 1.5 kHz (8th-order Butterworth:
  a gentler slope lets through the band above, where the ears' phases are
  not fitted and the correlation then peaks at a wrong lag), rendered against
  measured, in us;
- ILD error: interaural level difference per third-octave band, rendered
  against measured, absolute, in dB;
- colouration: each ear's level per third-octave band, rendered against
  measured, absolute, in dB.
Band figures are means over the bands from 200 Hz to 16 kHz.  Each figure is
given as the mean over the directions and as the worst direction.

Usage: evaluate.py [--header PATH] [--rates] [--lengths] [--cutoffs] [--lead-ins]
  --rates    also every rate's filters on the horizon (at 22.05 and 32 kHz
             the bands up to half the rate)
  --lengths  also designs (without writing) filters of other lengths at 48 kHz
             and prints the same figures for each, to choose the length
  --cutoffs  also compares plain least squares, MagLS in the paper's one pass
             and MagLS refined for the length, at 48 kHz
  --lead-ins also designs filters that start at other times before the
             earliest sound, at 48 kHz
"""

import argparse
import os
import re

import design_filters as design  # sets the BLAS threads before numpy loads

import numpy as np
import scipy.signal

EVALUATION_RATES = (48000, 44100)
ITD_LOWPASSES_HZ = (1000.0, 1500.0)
ITD_LOWPASS_ORDER = 8
ITD_MAX_LAG_SECONDS = 0.001
BAND_LOW_HZ, BAND_HIGH_HZ = 200.0, 16000.0
SPECTRUM_SECONDS = 0.1  # frequency grid of the band levels: 10 Hz
# Directions evaluated per order, by name: the horizon (72 azimuths, 5 degrees
# apart), all measured directions, and the rings at +-20 and +-40 degrees.
DIRECTION_SETS = {
    1: ('horizon', 'sphere', 'elevated'),
    2: ('horizon', 'elevated'),
    3: ('horizon', 'elevated'),
}


def read_header(path):
    """The filter sets of a generated header: {(rate, order): channels x taps}."""
    text = open(path, encoding='ascii').read()
    sets = {}
    for rate, order, body in re.findall(r'constexpr float kemar_left_(\d+)_(\d+)\[\] = \{(.*?)\};', text, re.S):
        values = [float(v) for v in re.findall(r'(-?[0-9][0-9.e+-]*)f', re.sub(r'//[^\n]*', '', body))]
        channels = len(design.ORDERS[int(order)]['channels'])
        sets[(int(rate), int(order))] = np.array(values, dtype=np.float32).astype(np.float64).reshape(channels, -1)
    return sets


def select(kind, azimuth, elevation):
    degrees = np.round(np.degrees(elevation))
    if kind == 'horizon':
        return np.flatnonzero(degrees == 0)
    if kind == 'elevated':
        return np.flatnonzero(np.isin(degrees, (-40, -20, 20, 40)))
    return np.arange(len(azimuth))


def render(order, filters, azimuth, elevation):
    """Both ears' responses to a unit source at each direction."""
    gains = design.encode(order, azimuth, elevation)
    signs = np.array([-1.0 if c in design.MIRRORED_CHANNELS else 1.0 for c in design.ORDERS[order]['channels']])
    return gains @ filters, (gains * signs) @ filters


def itd(left, right, rate, lowpass_hz):
    """Interaural time differences (s, positive: left ear first), per row."""
    sos = scipy.signal.butter(ITD_LOWPASS_ORDER, lowpass_hz, fs=rate, output='sos')
    left, right = scipy.signal.sosfilt(sos, left, axis=1), scipy.signal.sosfilt(sos, right, axis=1)
    size = 1 << int(np.ceil(np.log2(2 * left.shape[1])))
    xcorr = np.fft.irfft(np.fft.rfft(right, size) * np.conj(np.fft.rfft(left, size)), size)
    lags = int(ITD_MAX_LAG_SECONDS * rate)
    xcorr = np.concatenate([xcorr[:, -lags:], xcorr[:, :lags + 1]], axis=1)
    peak = np.argmax(xcorr, axis=1)
    rows = np.arange(len(peak))
    inner = np.clip(peak, 1, xcorr.shape[1] - 2)
    a, b, c = xcorr[rows, inner - 1], xcorr[rows, inner], xcorr[rows, inner + 1]
    offset = np.where(a - 2 * b + c < 0, 0.5 * (a - c) / (a - 2 * b + c), 0.0)
    return (inner + offset - lags) / rate


def band_levels(responses, rate):
    """Level in dB per third-octave band from 200 Hz to 16 kHz (the bands
    below half the rate), per row."""
    size = int(SPECTRUM_SECONDS * rate)
    power = np.abs(np.fft.rfft(responses, size, axis=1)) ** 2
    frequencies = np.fft.rfftfreq(size, 1.0 / rate)
    centres = 1000.0 * 2.0 ** (np.arange(-7, 15) / 3.0)
    centres = centres[(centres >= BAND_LOW_HZ * 0.99) & (centres <= BAND_HIGH_HZ * 1.01)
                      & (centres * 2 ** (1 / 6) < rate / 2)]
    levels = []
    for centre in centres:
        inside = (frequencies >= centre * 2 ** (-1 / 6)) & (frequencies < centre * 2 ** (1 / 6))
        levels.append(10 * np.log10(np.sum(power[:, inside], axis=1)))
    return np.stack(levels, axis=1)


def figures(order, filters, rate, azimuth, elevation, left, right):
    """ITD errors (us, one per low-pass), ILD error (dB) and colouration (dB)
    per direction."""
    got_left, got_right = render(order, filters, azimuth, elevation)
    itd_errors = [np.abs(itd(got_left, got_right, rate, f) - itd(left, right, rate, f)) * 1e6
                  for f in ITD_LOWPASSES_HZ]
    got_l, got_r = band_levels(got_left, rate), band_levels(got_right, rate)
    want_l, want_r = band_levels(left, rate), band_levels(right, rate)
    ild_error = np.mean(np.abs((got_l - got_r) - (want_l - want_r)), axis=1)
    colouration = np.mean(np.abs(np.concatenate([got_l - want_l, got_r - want_r], axis=1)), axis=1)
    return itd_errors + [ild_error, colouration]


def table_row(label, *columns):
    formats = ['%.0f / %.0f'] * len(ITD_LOWPASSES_HZ) + ['%.2f / %.2f'] * 2
    return '| ' + ' | '.join([label] + [f % (np.mean(c), np.max(c)) for f, c in zip(formats, columns)]) + ' |'


TABLE_HEAD = ('| %s | ' + ' | '.join('ITD error below %g kHz, us' % (f / 1e3) for f in ITD_LOWPASSES_HZ)
              + ' | ILD error, dB | colouration, dB |\n|---|' + '---|' * (len(ITD_LOWPASSES_HZ) + 2))


class Kemar:
    """The measured set, resampled to every rate as the design resamples it."""

    def __init__(self):
        self.rate, self.azimuth, self.elevation, left, right = design.load_kemar(design.SOFA_PATH)
        self.delay = design.common_delay(left, self.rate)
        self.left = {r: design.resample(left, self.rate, r) for r in design.RATES}
        self.right = {r: design.resample(right, self.rate, r) for r in design.RATES}

    def evaluate(self, order, filters, rate, kind):
        chosen = select(kind, self.azimuth, self.elevation)
        return figures(order, filters, rate, self.azimuth[chosen], self.elevation[chosen],
                       self.left[rate][chosen], self.right[rate][chosen])


def evaluate_header(kemar, path):
    sets = read_header(path)
    print(TABLE_HEAD % 'rate, order, directions')
    for rate in EVALUATION_RATES:
        for order in sorted(design.ORDERS):
            for kind in DIRECTION_SETS[order]:
                label = '%g kHz, order %d, %s' % (rate / 1000, order, kind)
                print(table_row(label, *kemar.evaluate(order, sets[(rate, order)], rate, kind)))


def evaluate_rates(kemar, path):
    sets = read_header(path)
    print(TABLE_HEAD % 'rate, order (horizon)')
    for rate in design.RATES:
        for order in sorted(design.ORDERS):
            label = '%g kHz, order %d' % (rate / 1000, order)
            print(table_row(label, *kemar.evaluate(order, sets[(rate, order)], rate, 'horizon')))


def evaluate_variants(kemar, head, variants):
    """Fresh designs at 48 kHz, on the horizon: variants(order) gives the
    (label, design_set keywords) to try."""
    rate = 48000
    print(TABLE_HEAD % head)
    for order in sorted(design.ORDERS):
        for label, keywords in variants(order):
            filters = design.design_set(order, rate, kemar.left[rate], kemar.azimuth, kemar.elevation,
                                        kemar.delay, **keywords)
            print(table_row('order %d, %s' % (order, label), *kemar.evaluate(order, filters, rate, 'horizon')))


def lengths(order):
    return [('%.1f ms' % (s * 1e3), {'seconds': s}) for s in (0.0025, 0.004, 256 / 44100, 0.008, 0.0116)]


def designs(order):
    magls = 'MagLS above %g kHz' % (design.ORDERS[order]['cutoff_hz'] / 1e3)
    return [('least squares', {'cutoff_hz': 1e9, 'passes': 0}),
            (magls + ', one pass', {'passes': 0}),
            (magls + ', refined', {})]


def lead_ins(order):
    return [('lead-in %s' % ('whole delay' if s is None else '%g ms' % (s * 1e3)), {'lead_in_s': s})
            for s in (None, 0.0005, 0.0004, 0.0003, 0.0002)]


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument('--header', default=os.path.join(here, 'kemar_filters.h'))
    parser.add_argument('--rates', action='store_true')
    parser.add_argument('--lengths', action='store_true')
    parser.add_argument('--cutoffs', action='store_true')
    parser.add_argument('--lead-ins', action='store_true')
    args = parser.parse_args()
    kemar = Kemar()
    evaluate_header(kemar, args.header)
    if args.rates:
        print()
        evaluate_rates(kemar, args.header)
    for wanted, head, variants in ((args.lengths, 'order, length', lengths),
                                   (args.cutoffs, 'order, design', designs),
                                   (args.lead_ins, 'order, lead-in', lead_ins)):
        if wanted:
            print()
            evaluate_variants(kemar, head + ' (48 kHz, horizon)', variants)


if __name__ == '__main__':
    main()
