#!/usr/bin/python3
"""Designs ovelbin~'s binaural decoding filters from the MIT KEMAR responses.

For each sample rate and order this writes one FIR filter per channel of the
order's set (left ear; the right ear is the same with Y, V and Q negated), so
that a source that ovelpan~ encodes at a direction and that these filters
render comes out close to that source convolved with KEMAR's measured pair for
the direction.

The design is magnitude least squares (MagLS; Schoerkhuber, Zaunschirm and
Hoeldrich, "Binaural rendering of Ambisonic signals via magnitude least
squares", DAGA 2018): below a cutoff, per frequency bin, the filters that
minimise the squared error to the measured responses over the design
directions; above it the same fit to the measured magnitudes only, with each
direction's phase taken from the previous bin's rendering.  Above the cutoff a
low order cannot follow the measured phase anyway; letting the phase go frees
the fit to get the magnitudes, which colour the sound, right.

Usage: design_filters.py [OUTPUT]   (default: kemar_filters.h beside this file)
"""

import os
import sys

# One BLAS thread: the sums then come out in the same order on every run, so
# the output is the same bits every time (./test.sh compares it).
for variable in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ[variable] = '1'

from fractions import Fraction

import h5py
import numpy as np
import scipy.signal

SOFA_PATH = '/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa'
CITATION = ('MIT KEMAR, normal pinna: Bill Gardner and Keith Martin, MIT Media Lab, 1994, '
            '"HRTF Measurements of a KEMAR Dummy-Head Microphone"')

RATES = (22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000)

# The weight that the panner gives W.
W_WEIGHT = 0.707

# Per order: the channels in the set's order, where the design directions lie
# and the cutoff between least squares and magnitude least squares.  The
# paper's rule (cutoff = order * c / (2 pi r)) gives about 0.6 kHz at order 1,
# which leaves the interaural time difference audibly wrong between 0.6 and
# 1.5 kHz; these cutoffs keep the phase fit up to where the ITD still counts.
# Orders 2 and 3 are horizontal sets, so they are designed on the horizon.
# The lead-in is how long before the earliest sound the filters may start
# (None: from the first tap, the whole shared delay of 0.635 ms).  Order 1's
# filters, left the whole delay, put sound 0.3 to 0.6 ms ahead of it that
# throws its interaural time difference off (the mean error below 1.5 kHz
# goes from 140 to 520 us); at orders 2 and 3 that lead-in helps the fit.
ORDERS = {
    1: {'channels': ('W', 'X', 'Y', 'Z'), 'directions': 'sphere', 'cutoff_hz': 1000.0, 'lead_in_s': 0.0003},
    2: {'channels': ('W', 'X', 'Y', 'U', 'V'), 'directions': 'horizon', 'cutoff_hz': 1500.0, 'lead_in_s': None},
    3: {'channels': ('W', 'X', 'Y', 'U', 'V', 'P', 'Q'), 'directions': 'horizon', 'cutoff_hz': 2000.0,
        'lead_in_s': None},
}

# The channels that change sign between the ears (sine-type in azimuth).
MIRRORED_CHANNELS = ('Y', 'V', 'Q')

# The measured rings are 10 degrees apart in elevation: each direction stands
# for its share of the band of the sphere 5 degrees either side of its ring.
RING_HALF_WIDTH_DEG = 5.0

# A response starts where it first reaches this level below its own peak; the
# earliest start over all responses is the delay that they all share.
ONSET_THRESHOLD_DB = -20.0

# The filters' length: the same duration at every rate, 256 taps at 44.1 kHz
# (5.8 ms).  The measured responses are 11.6 ms long, but what comes after
# 5.8 ms is 26 dB down and unrelated from one direction to the next: the
# measurement's late sound, not the head's.  DESIGN.md has the figures.
FILTER_SECONDS = 256 / 44100
# Passes of the refinement for that length: after 30 the error falls by about
# 0.1 % a pass and the band figures no longer move.
REFINE_PASSES = 30
# The end of each filter fades out over this time (half a Hann window), so
# that cutting the filter off does not leave a step.
FADE_SECONDS = 0.001


def require(condition, message):
    """Stops the design if the data is not as the design assumes."""
    if not condition:
        sys.exit('design_filters.py: ' + message)


def load_kemar(path):
    """The measured responses: rate, azimuth and elevation (radians), the left
    and the right ear's responses.  Checks the conventions that the design
    relies on."""
    with h5py.File(path, 'r') as sofa:
        rate = float(sofa['Data.SamplingRate'][0])
        positions = np.array(sofa['SourcePosition'][:], dtype=np.float64)
        responses = np.array(sofa['Data.IR'][:], dtype=np.float64)
        receivers = np.array(sofa['ReceiverPosition'][:], dtype=np.float64)
    # SOFA: x to the front, y to the left; receiver 0 is the left ear.
    require(receivers[0, 1, 0] > 0 > receivers[1, 1, 0], 'receiver 0 is not the left ear')
    azimuth = np.radians(positions[:, 0])
    elevation = np.radians(positions[:, 1])
    left, right = responses[:, 0, :], responses[:, 1, :]
    # Azimuth counts toward the left, as in the panner: a source at +90
    # degrees is louder in the left ear.
    side = np.flatnonzero((positions[:, 0] == 90.0) & (positions[:, 1] == 0.0))[0]
    require(np.sum(left[side] ** 2) > 4 * np.sum(right[side] ** 2), 'azimuth does not count to the left')
    # The set is mirror-symmetric: the right ear at azimuth a is the left ear
    # at -a.  That is what lets the right ear reuse the left ear's filters.
    for m in range(len(azimuth)):
        turn = (positions[:, 0] + positions[m, 0] + 180.0) % 360.0 - 180.0
        mirror = np.flatnonzero((np.abs(turn) < 1e-6) & (positions[:, 1] == positions[m, 1]))
        require(len(mirror) == 1 and np.array_equal(right[m], left[mirror[0]]), 'the set is not mirror-symmetric')
    return rate, azimuth, elevation, left, right


def common_delay(responses, rate):
    """The delay in seconds that all responses share: the earliest onset."""
    peaks = np.max(np.abs(responses), axis=1, keepdims=True)
    above = np.abs(responses) >= peaks * 10.0 ** (ONSET_THRESHOLD_DB / 20.0)
    return np.min(np.argmax(above, axis=1)) / rate


def resample(responses, rate_from, rate_to):
    """The responses at another rate (polyphase, Kaiser-windowed low-pass).
    An impulse response's taps scale with the sample period: the same sound
    through twice as many taps would come out twice as loud.  So the taps are
    scaled by the ratio of the rates, which keeps the responses' gain."""
    ratio = Fraction(int(rate_to), int(rate_from))
    if ratio == 1:
        return responses.copy()
    return scipy.signal.resample_poly(responses, ratio.numerator, ratio.denominator, axis=1) / float(ratio)


def encode(order, azimuth, elevation):
    """What the panner puts out, per direction (rows) and channel (columns),
    for a unit source: Furse-Malham weighting, W carrying 0.707."""
    c = np.cos(elevation)
    rows = [np.full_like(azimuth, W_WEIGHT), np.cos(azimuth) * c, np.sin(azimuth) * c]
    if order == 1:
        rows.append(np.sin(elevation))
    else:
        for m in range(2, order + 1):
            rows += [np.cos(m * azimuth) * c ** m, np.sin(m * azimuth) * c ** m]
    return np.stack(rows, axis=1)


def design_directions(kind, azimuth, elevation):
    """The indices of the directions that a design fits, and each one's weight
    (its share of the sphere or of the circle; the weights sum to 1)."""
    if kind == 'horizon':
        chosen = np.flatnonzero(elevation == 0.0)
        weights = np.ones(len(chosen))
    else:
        chosen = np.arange(len(azimuth))
        half = np.radians(RING_HALF_WIDTH_DEG)
        rings, inverse, counts = np.unique(elevation, return_inverse=True, return_counts=True)
        top = np.minimum(rings + half, np.pi / 2)
        band = np.sin(top) - np.sin(rings - half)
        weights = band[inverse] / counts[inverse]
    return chosen, weights / np.sum(weights)


def ls_matrix(encoding, weights):
    """The weighted least-squares solution as a matrix: filters = targets @ M.
    The encoding does not depend on frequency, so one matrix serves every bin;
    it is well conditioned on these direction sets, so no regularisation."""
    gram = encoding.T @ (weights[:, None] * encoding)
    return np.linalg.solve(gram, encoding.T * weights[None, :]).T


def magls(targets, encoding, weights, frequencies, cutoff_hz):
    """Per bin (rows of targets: bins x directions) the filters (bins x
    channels): least squares below the cutoff, above it least squares to the
    measured magnitudes with the phase of the previous bin's rendering (the
    paper's one pass from low to high frequencies)."""
    solve = ls_matrix(encoding, weights)
    filters = targets @ solve
    for k in np.flatnonzero(frequencies >= cutoff_hz):
        phase = np.angle(encoding @ filters[k - 1])
        filters[k] = (np.abs(targets[k]) * np.exp(1j * phase)) @ solve
    return filters


class Frame:
    """The design's frequency grid and the shared delay: spectra are taken
    with the delay removed, taps are in real time, the delay put back, and
    the filters live between taps `start` and `length`."""

    def __init__(self, rate, response_length, delay, length, start):
        self.size = 1 << int(np.ceil(np.log2(2 * response_length)))
        self.frequencies = np.fft.rfftfreq(self.size, 1.0 / rate)
        self.shift = np.exp(2j * np.pi * self.frequencies * delay)
        self.length = length
        self.start = start

    def spectra(self, taps):
        """Rows of taps to columns of spectra (bins x rows)."""
        return np.fft.rfft(taps, self.size, axis=1).T * self.shift[:, None]

    def taps(self, spectra):
        """Columns of spectra to rows of taps, cut to the filter's span."""
        taps = np.fft.irfft(spectra.T / self.shift[None, :], self.size, axis=1)[:, :self.length]
        taps[:, :self.start] = 0.0
        return taps


def refine(filters, targets, encoding, weights, frame, cutoff_hz, passes):
    """Magnitude least squares for filters of the given length.  The one pass
    leaves phases that need filters longer than ours: cut to length, they
    lose part of the fit.  So alternate between the two halves of the
    problem, each solved exactly (the usual way to solve magnitude least
    squares): the phases that the filters of our length render, then the
    filters of our length that best fit the measured magnitudes with those
    phases.  That second half is the per-bin least squares cut to length:
    the fit's matrix is the same in every bin, so cutting is the
    least-squares projection onto filters of that length.  Neither half can
    raise the error summed over the spectrum, so it falls until it settles
    (by 3 % at order 1, 38 % at order 3, in 30 passes).  Below the cutoff the
    target stays the measured response, phase and all."""
    solve = ls_matrix(encoding, weights)
    high = frame.frequencies >= cutoff_hz
    magnitudes = np.abs(targets[high])
    spectra = filters.copy()
    taps = frame.taps(spectra)
    for _ in range(passes):
        rendered = frame.spectra(taps)[high] @ encoding.T
        size = np.abs(rendered)
        phase = np.divide(rendered, size, out=np.ones_like(rendered), where=size > 0)
        spectra[high] = (magnitudes * phase) @ solve
        taps = frame.taps(spectra)
    return taps


def fade_window(length, fade):
    """Ones, then half a Hann window down to zero over the last `fade` taps."""
    window = np.ones(length)
    n = np.arange(1, fade + 1)
    window[length - fade:] = 0.5 + 0.5 * np.cos(np.pi * n / (fade + 1))
    return window


def design_set(order, rate, responses, azimuth, elevation, delay, seconds=FILTER_SECONDS, cutoff_hz=None,
               passes=REFINE_PASSES, lead_in_s='order'):
    """The left ear's filters (channels x taps) of one order at one rate, from
    responses already at that rate.  The evaluation may try other lengths,
    cutoffs, numbers of refinement passes and lead-ins."""
    setup = ORDERS[order]
    cutoff_hz = setup['cutoff_hz'] if cutoff_hz is None else cutoff_hz
    lead_in_s = setup['lead_in_s'] if lead_in_s == 'order' else lead_in_s
    start = 0 if lead_in_s is None else max(0, int(round((delay - lead_in_s) * rate)))
    chosen, weights = design_directions(setup['directions'], azimuth, elevation)
    encoding = encode(order, azimuth[chosen], elevation[chosen])
    length = int(round(seconds * rate))
    # Remove the shared delay before the fit and put it back after: the fit
    # above the cutoff keeps the previous bin's phase, so with the delay left
    # in, that part would land at time zero, ahead of the sound.
    frame = Frame(rate, responses.shape[1], delay, length, start)
    targets = frame.spectra(responses[chosen])
    filters = magls(targets, encoding, weights, frame.frequencies, cutoff_hz)
    taps = refine(filters, targets, encoding, weights, frame, cutoff_hz, passes)
    return taps * fade_window(length, int(round(FADE_SECONDS * rate)))[None, :]


def design_all(path=SOFA_PATH):
    """Every set: a list of (rate, order, filters), rates ascending, then orders."""
    file_rate, azimuth, elevation, left, _ = load_kemar(path)
    delay = common_delay(left, file_rate)
    sets = []
    for rate in RATES:
        responses = resample(left, file_rate, rate)
        for order in sorted(ORDERS):
            sets.append((rate, order, design_set(order, rate, responses, azimuth, elevation, delay)))
    return sets


def c_float(value):
    """A float literal that reads back as exactly this 32-bit value."""
    text = '%.9g' % float(np.float32(value))
    if not any(ch in text for ch in '.e'):
        text += '.0'
    return text + 'f'


def header_text(sets):
    lines = [
        '// Generated by ovelbin/design_filters.py from MIT_KEMAR_normal_pinna.sofa (' + CITATION + '). Do not edit.',
        '#pragma once',
        'namespace {',
        "// One set per rate and order: `length` taps for each channel of the order's set, in the set's order",
        '// (order 1: W X Y Z; order 2: W X Y U V; order 3: W X Y U V P Q), left ear; the right ear uses the same',
        '// filters with Y, V and Q negated.',
        'struct kemar_filter_set { int rate; int order; int length; const float *left; };',
    ]
    entries = []
    for rate, order, filters in sets:
        name = 'kemar_left_%d_%d' % (rate, order)
        lines.append('constexpr float %s[] = {' % name)
        for channel, taps in zip(ORDERS[order]['channels'], filters):
            lines.append('    // ' + channel)
            for start in range(0, len(taps), 8):
                lines.append('    ' + ' '.join(c_float(t) + ',' for t in taps[start:start + 8]))
        lines.append('};')
        entries.append('    {%d, %d, %d, %s},' % (rate, order, filters.shape[1], name))
    lines.append('constexpr kemar_filter_set kemar_filter_sets[] = {')
    lines += entries
    lines.append('};')
    lines.append('} // namespace')
    return '\n'.join(lines) + '\n'


def main(argv):
    output = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        'kemar_filters.h')
    text = header_text(design_all())
    with open(output, 'w', encoding='ascii', newline='\n') as out:
        out.write(text)


if __name__ == '__main__':
    main(sys.argv)
