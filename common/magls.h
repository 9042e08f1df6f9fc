// Binaural decoding filters designed at run time from a set of measured
// head-related impulse responses: the design of ovelbin/design_filters.py
// (which writes the built-in KEMAR filters, ovelbin/kemar_filters.h), step
// for step, in double, so that the KEMAR file designed here gives the
// committed filters to within float rounding.
//
// Magnitude least squares (Schoerkhuber, Zaunschirm and Hoeldrich, "Binaural
// rendering of Ambisonic signals via magnitude least squares", DAGA 2018):
// per frequency bin, weighted least squares to the measured responses below
// the order's cutoff; above it, least squares to the measured magnitudes
// with each direction's phase taken from the previous bin's rendering, then
// refined by alternating projections onto the filters of our length (the
// usual way to solve the magnitude problem; see ovelbin/DESIGN.md, "refine").
// The delay shared by all responses is removed before the fit and put back
// after; the filters have the same duration at every rate and fade out over
// their last millisecond.
//
// The responses are first resampled to the target rate by polyphase
// windowed-sinc interpolation (Crochiere and Rabiner, "Multirate Digital
// Signal Processing", 1983, ch. 2 and 4): a Kaiser window (Kaiser, "Nonrecursive
// digital filter design using the I0-sinh window function", ISCAS 1974)
// with beta = 5 over 10 zero crossings either side, the cutoff at the lower
// of the two Nyquist frequencies; the same filter as scipy's resample_poly
// defaults, which the generator uses, so the numbers agree.
//
// Directions (SOFA's spherical coordinates, degrees: azimuth counter-
// clockwise from the front, elevation up):
// - Order 1 fits every direction, each weighted by its share of the sphere:
//   the directions are grouped into rings of equal elevation (within
//   ring_tolerance_deg); a ring stands for the band of the sphere from
//   halfway to the ring below to halfway to the ring above (the lowest and
//   highest rings as far again beyond them, at most to the poles), and each
//   of its directions for the part of the band from halfway to its
//   neighbours in azimuth. On a grid of rings (nearly every measured set)
//   that is the Voronoi cell of the direction, up to the cells' curved
//   edges; on KEMAR's grid it is the generator's rule exactly.
// - Orders 2 and 3 (horizontal sets) fit the ring nearest the horizon: the
//   directions at elevation 0 where there are any; else the ring with the
//   smallest |elevation|, or the two at +e and -e if the grid has both,
//   each ring half the weight; within a ring each direction weighs its arc.
//   No ring within horizon_limit_deg of the horizon: refused.
//
// Mirror-symmetric sets (the right ear at azimuth a is, sample for sample,
// the left ear at -a) are designed for the left ear only: the right ear uses
// the same filters with the sine-type channels negated, as the built-in set.
// Any other set gets each ear's own filters (twice the design time, and in
// the renderer twice the convolutions per ear pair).
//
// Everything is in double and in a fixed order; the only library calls are
// Eigen's (the least-squares matrix by LU, the products, the FFT) and libm.

#pragma once

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace {
namespace magls {

constexpr double pi = 3.141592653589793238462643383279502884;

// The weight that the panner gives W.
constexpr double w_weight = 0.707;
// Filters last 256 taps at 44.1 kHz (5.8 ms) at every rate.
constexpr double filter_seconds = 256.0 / 44100.0;
constexpr int refine_passes = 30;
constexpr double fade_seconds = 0.001;
// A response starts where it first reaches this level below its own peak.
constexpr double onset_threshold_db = -20.0;
// Directions whose azimuths are this close are mirror images (files store
// positions as float: 6.42857122 against 360 - 353.571429).
constexpr double mirror_tolerance_deg = 1e-3;
// Directions whose elevations differ by less than this are one ring.
constexpr double ring_tolerance_deg = 0.5;
// Orders 2 and 3 need a ring at most this far from the horizon.
constexpr double horizon_limit_deg = 10.0;
// The resampler's filter: 10 zero crossings either side, Kaiser beta 5;
// rates whose reduced ratio p/q has max(p, q) above the limit are refused
// (the filter has 20 max(p, q) + 1 taps).
constexpr int resample_zero_crossings = 10;
constexpr double resample_kaiser_beta = 5.0;
constexpr int resample_max_factor = 48000;
// The responses at the design's rate may be at most this long (the design's
// grid is twice that, rounded up to a power of two).
constexpr int max_resampled_taps = 65536;
// The most directions x frequency bins one ear's fit may hold.
constexpr double max_fit_values = 33554432.0;

// Per order, as in the generator: the set's channels, where the design
// directions lie, the cutoff between least squares and MagLS, and how long
// before the earliest sound the filters may start (negative: from tap 0).
struct OrderDesign {
    int order, channels;
    bool sphere;
    double cutoff_hz, lead_in_s;
};
constexpr OrderDesign order_designs[] = {
    {1, 4, true, 1000.0, 0.0003},
    {2, 5, false, 1500.0, -1.0},
    {3, 7, false, 2000.0, -1.0},
};

// Measured responses: `count` directions, `taps` taps per ear, row-major
// (direction, tap); right may equal left's size or be empty for one ear.
struct Responses {
    double rate = 0;
    int taps = 0;
    std::vector<double> azimuth_deg, elevation_deg;
    std::vector<double> left, right;
    int count() const { return (int)azimuth_deg.size(); }
};

// The design of one order at one rate, shaped like the built-in sets:
// `length` taps per channel in the set's order, channel after channel.
// `right` is empty for a mirror-symmetric set (right ear = left with Y, V,
// Q negated).
struct FilterSet {
    int rate = 0, order = 0, length = 0;
    std::vector<float> left, right;
    bool symmetric() const { return right.empty(); }
};

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMatrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

inline double radians(double deg) { return deg * (pi / 180.0); }

// A whole number as text (std::to_string would add exported template code
// to a plug-in).
inline std::string whole(long v) {
    char b[24];
    std::snprintf(b, sizeof b, "%ld", v);
    return b;
}

// Rounding as Python's round(): halves to even (the default rounding mode).
inline int round_even(double v) { return (int)std::nearbyint(v); }

// ---------------------------------------------------------------- symmetry

// Azimuth folded into [-180, 180).
inline double wrap_deg(double a) { return std::fmod(std::fmod(a + 180.0, 360.0) + 360.0, 360.0) - 180.0; }

// True if the right ear at each direction is, sample for sample, the left
// ear at its mirror image (azimuth negated, same elevation).
inline bool mirror_symmetric(const Responses &r) {
    const int M = r.count(), N = r.taps;
    if (r.right.empty()) return false;
    for (int m = 0; m < M; ++m) {
        int mirror = -1;
        for (int j = 0; j < M && mirror < 0; ++j)
            if (std::abs(wrap_deg(r.azimuth_deg[j] + r.azimuth_deg[m])) < mirror_tolerance_deg &&
                r.elevation_deg[j] == r.elevation_deg[m])
                mirror = j;
        if (mirror < 0) return false;
        if (!std::equal(r.right.begin() + (std::ptrdiff_t)m * N, r.right.begin() + (std::ptrdiff_t)(m + 1) * N,
                        r.left.begin() + (std::ptrdiff_t)mirror * N))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- delay

// The delay in seconds that all the responses share: the earliest onset.
inline double common_delay(const std::vector<double> &taps, int count, int N, double rate) {
    const double threshold = std::pow(10.0, onset_threshold_db / 20.0);
    int earliest = N;
    for (int m = 0; m < count; ++m) {
        const double *x = taps.data() + (std::size_t)m * N;
        double peak = 0;
        for (int t = 0; t < N; ++t) peak = std::max(peak, std::abs(x[t]));
        int t = 0;
        while (t < N && !(std::abs(x[t]) >= peak * threshold)) ++t;
        earliest = std::min(earliest, t == N ? 0 : t); // (all zero: onset at 0, as numpy's argmax)
    }
    return earliest / rate;
}

// ---------------------------------------------------------------- resampling

// I0, the modified Bessel function of the first kind, by its power series
// (converges quickly for the window's arguments, 0 to 5).
inline double bessel_i0(double x) {
    const double q = x * x / 4.0;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 60 && term > sum * 1e-17; ++k) {
        term *= q / ((double)k * k);
        sum += term;
    }
    return sum;
}

// A resampler from one integer rate to another: y[j] = sum_i x[i] h(j q - i p)
// with the windowed sinc h centred, p/q the reduced ratio; the taps scaled
// by q/p so the responses keep their gain (an impulse response at twice the
// rate has twice the taps for the same sound).
struct Resampler {
    int p = 1, q = 1, half = 0;
    std::vector<double> h; // 2 half + 1 taps, times p, over the ratio

    bool init(long from, long to, std::string &error) {
        const long g = std::gcd(from, to);
        p = (int)(to / g);
        q = (int)(from / g);
        if (p == 1 && q == 1) return true;
        const int factor = std::max(p, q);
        if (factor > resample_max_factor) {
            error = "cannot resample from " + whole((long)from) + " to " + whole((long)to) +
                    " Hz: the ratio is too fine";
            return false;
        }
        half = resample_zero_crossings * factor;
        const int taps = 2 * half + 1;
        const double cutoff = 1.0 / factor, alpha = 0.5 * (taps - 1), i0beta = bessel_i0(resample_kaiser_beta);
        h.assign((std::size_t)taps, 0.0);
        double sum = 0;
        for (int n = 0; n < taps; ++n) {
            const double m = n - alpha, u = (n - alpha) / alpha, x = cutoff * m;
            const double sinc = x == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
            const double window = bessel_i0(resample_kaiser_beta * std::sqrt(1.0 - u * u)) / i0beta;
            h[(std::size_t)n] = cutoff * sinc * window;
            sum += h[(std::size_t)n];
        }
        const double ratio = (double)p / (double)q;
        for (double &v : h) v = v / sum * p / ratio;
        return true;
    }
    int length(int n) const { return (int)(((long)n * p + q - 1) / q); }
    void run(const double *x, int n, double *y) const {
        const int out = length(n);
        if (p == 1 && q == 1) {
            std::copy(x, x + n, y);
            return;
        }
        for (int j = 0; j < out; ++j) {
            const long centre = (long)j * q + half; // index into h of x[0]
            const long i_first = std::max(0L, (centre - 2L * half + p - 1) / p);
            const long i_last = std::min((long)n - 1, centre / p);
            double acc = 0;
            for (long i = i_first; i <= i_last; ++i) acc += x[i] * h[(std::size_t)(centre - i * p)];
            y[j] = acc;
        }
    }
};

// ---------------------------------------------------------------- directions

// A ring: its elevation and its members, sorted by azimuth.
struct Ring {
    double elevation_deg;
    std::vector<int> members;
};

inline std::vector<Ring> rings_of(const Responses &r) {
    std::vector<int> order((std::size_t)r.count());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return r.elevation_deg[a] < r.elevation_deg[b]; });
    std::vector<Ring> rings;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= order.size(); ++i) {
        if (i < order.size() && r.elevation_deg[order[i]] - r.elevation_deg[order[i - 1]] < ring_tolerance_deg)
            continue;
        Ring ring;
        ring.members.assign(order.begin() + (std::ptrdiff_t)start, order.begin() + (std::ptrdiff_t)i);
        // The middle member's elevation: on a measured ring they are all the same.
        ring.elevation_deg = r.elevation_deg[ring.members[ring.members.size() / 2]];
        std::stable_sort(ring.members.begin(), ring.members.end(), [&](int a, int b) {
            return wrap_deg(r.azimuth_deg[a]) < wrap_deg(r.azimuth_deg[b]);
        });
        rings.push_back(std::move(ring));
        start = i;
    }
    return rings;
}

// Each member's share of its ring's circle (the arcs sum to 1).
inline std::vector<double> arcs_of(const Responses &r, const Ring &ring) {
    const std::size_t K = ring.members.size();
    std::vector<double> arcs(K, 1.0);
    if (K < 2) return arcs;
    for (std::size_t k = 0; k < K; ++k) {
        const double a = wrap_deg(r.azimuth_deg[ring.members[k]]);
        const double prev = wrap_deg(r.azimuth_deg[ring.members[(k + K - 1) % K]]);
        const double next = wrap_deg(r.azimuth_deg[ring.members[(k + 1) % K]]);
        const double before = k == 0 ? a - prev + 360.0 : a - prev;
        const double after = k + 1 == K ? next - a + 360.0 : next - a;
        arcs[k] = (before + after) / 720.0;
    }
    return arcs;
}

// The directions a design fits and their weights (summing to 1); false with
// the reason if the grid has none that fit.
inline bool design_directions(const Responses &r, bool sphere, std::vector<int> &chosen,
                              std::vector<double> &weights, std::string &error) {
    chosen.clear();
    weights.clear();
    const std::vector<Ring> rings = rings_of(r);
    if (rings.empty()) {
        error = "no directions";
        return false;
    }
    if (sphere) {
        const std::size_t R = rings.size();
        for (std::size_t i = 0; i < R; ++i) {
            const double e = rings[i].elevation_deg;
            double lower = i > 0 ? (rings[i - 1].elevation_deg + e) / 2 : -90.0;
            double upper = i + 1 < R ? (e + rings[i + 1].elevation_deg) / 2 : 90.0;
            if (i == 0 && R > 1) lower = e - (upper - e);
            if (i + 1 == R && R > 1) upper = e + (e - lower);
            lower = std::max(lower, -90.0);
            upper = std::min(upper, 90.0);
            const double band = std::sin(radians(upper)) - std::sin(radians(lower));
            const std::vector<double> arcs = arcs_of(r, rings[i]);
            for (std::size_t k = 0; k < arcs.size(); ++k) {
                chosen.push_back(rings[i].members[k]);
                weights.push_back(band * arcs[k]);
            }
        }
    } else {
        double nearest = 1e300;
        for (const Ring &ring : rings) nearest = std::min(nearest, std::abs(ring.elevation_deg));
        if (nearest > horizon_limit_deg) {
            error = "no directions within " + whole((long)(int)horizon_limit_deg) +
                    " degrees of the horizon, which orders 2 and 3 are fitted on";
            return false;
        }
        for (const Ring &ring : rings) {
            if (std::abs(ring.elevation_deg) != nearest) continue;
            const std::vector<double> arcs = arcs_of(r, ring);
            for (std::size_t k = 0; k < arcs.size(); ++k) {
                chosen.push_back(ring.members[k]);
                weights.push_back(arcs[k]);
            }
        }
    }
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    for (double &w : weights) w /= total;
    return true;
}

// What the panner puts out, per direction (rows) and channel (columns), for
// a unit source: W carries 0.707.
inline Matrix encode(int order, const Responses &r, const std::vector<int> &chosen) {
    const int C = order == 1 ? 4 : 2 * order + 1;
    Matrix e((Eigen::Index)chosen.size(), C);
    for (std::size_t d = 0; d < chosen.size(); ++d) {
        const double az = radians(r.azimuth_deg[chosen[d]]), el = radians(r.elevation_deg[chosen[d]]);
        const double c = std::cos(el);
        const auto i = (Eigen::Index)d;
        e(i, 0) = w_weight;
        e(i, 1) = std::cos(az) * c;
        e(i, 2) = std::sin(az) * c;
        if (order == 1) {
            e(i, 3) = std::sin(el);
        } else {
            for (int m = 2; m <= order; ++m) {
                e(i, 2 * m - 1) = std::cos(m * az) * std::pow(c, m);
                e(i, 2 * m) = std::sin(m * az) * std::pow(c, m);
            }
        }
    }
    return e;
}

// ---------------------------------------------------------------- the fit

// The design's frequency grid: a power of two at least twice the response
// (and at least the filter),
// spectra taken with the shared delay removed (a linear phase), taps in real
// time, the filters living between taps `start` and `length`.
struct Frame {
    int size, bins, length, start;
    std::vector<double> frequency;
    std::vector<std::complex<double>> shift;
    Eigen::FFT<double> fft;
    Frame(double rate, int response_length, double delay, int length_, int start_)
        : size(1), length(length_), start(start_) {
        // (At least the filter's length too: short responses still give
        // filters of the full length, zero past the responses' reach.)
        while (size < 2 * response_length || size < length) size <<= 1;
        bins = size / 2 + 1;
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        frequency.resize((std::size_t)bins);
        shift.resize((std::size_t)bins);
        for (int k = 0; k < bins; ++k) {
            frequency[(std::size_t)k] = k * (1.0 / (size * (1.0 / rate)));
            const double angle = 2 * pi * frequency[(std::size_t)k] * delay;
            shift[(std::size_t)k] = std::exp(std::complex<double>(0.0, angle));
        }
    }
    // A row of taps (any length up to size) to its spectrum, delay removed.
    void spectrum(const double *taps, int n, std::vector<std::complex<double>> &out) {
        std::vector<double> padded((std::size_t)size, 0.0);
        std::copy(taps, taps + std::min(n, size), padded.begin());
        fft.fwd(out, padded);
        out.resize((std::size_t)bins);
        for (int k = 0; k < bins; ++k) out[(std::size_t)k] *= shift[(std::size_t)k];
    }
    // A spectrum back to taps, the delay put back, cut to the filter's span.
    // (The imaginary parts of DC and the Nyquist bin are dropped, as a real
    // inverse transform takes them.)
    void taps(const std::vector<std::complex<double>> &spectrum, double *out) {
        std::vector<std::complex<double>> s((std::size_t)bins);
        for (int k = 0; k < bins; ++k) s[(std::size_t)k] = spectrum[(std::size_t)k] / shift[(std::size_t)k];
        s[0] = s[0].real();
        s[(std::size_t)bins - 1] = s[(std::size_t)bins - 1].real();
        std::vector<double> full;
        fft.inv(full, s, size);
        for (int t = 0; t < length; ++t) out[t] = t < start ? 0.0 : full[(std::size_t)t];
    }
};

// One ear's filters (channels x length, row-major) from its responses at the
// design rate (direction x N).
inline Matrix design_ear(const OrderDesign &od, const Matrix &encoding, const std::vector<double> &weights,
                         const std::vector<int> &chosen, const std::vector<double> &responses, int N,
                         Frame &frame) {
    const int D = (int)chosen.size(), C = od.channels, B = frame.bins;
    int first_high = 0;
    while (first_high < B && frame.frequency[(std::size_t)first_high] < od.cutoff_hz) ++first_high;
    const int H = B - first_high;
    // The least-squares solution as a matrix (D x C): filters = targets @ solve.
    const Vector w = Eigen::Map<const Vector>(weights.data(), D);
    const Matrix weighted_t = encoding.transpose() * w.asDiagonal(); // C x D
    const Matrix gram = weighted_t * encoding;                       // C x C
    const Matrix solve = gram.partialPivLu().solve(weighted_t).transpose();
    // The targets: complex below the cutoff, magnitudes above.
    CMatrix low(first_high, D);
    Matrix magnitude(H, D);
    std::vector<std::complex<double>> s;
    for (int d = 0; d < D; ++d) {
        frame.spectrum(responses.data() + (std::size_t)chosen[(std::size_t)d] * N, N, s);
        for (int k = 0; k < first_high; ++k) low(k, d) = s[(std::size_t)k];
        for (int k = first_high; k < B; ++k) magnitude(k - first_high, d) = std::abs(s[(std::size_t)k]);
    }
    // The paper's one pass: below the cutoff least squares; above, from low
    // to high, the measured magnitudes with the previous bin's phase.
    CMatrix filters(B, C);
    filters.topRows(first_high) = low * solve;
    Eigen::VectorXcd target(D);
    for (int k = first_high; k < B; ++k) {
        Eigen::VectorXcd rendered = encoding * filters.row(k - 1).transpose();
        for (int d = 0; d < D; ++d)
            target(d) = magnitude(k - first_high, d) * std::exp(std::complex<double>(0.0, std::arg(rendered(d))));
        filters.row(k) = (target.transpose() * solve);
    }
    // Refinement: the phases that filters of our span render, then the
    // filters of our span that best fit the magnitudes with those phases.
    Matrix taps(C, frame.length);
    std::vector<std::complex<double>> column((std::size_t)B);
    auto to_taps = [&] {
        for (int c = 0; c < C; ++c) {
            for (int k = 0; k < B; ++k) column[(std::size_t)k] = filters(k, c);
            frame.taps(column, taps.row(c).data());
        }
    };
    to_taps();
    CMatrix spectra(H, C);
    constexpr int block = 256;
    CMatrix rendered;
    Matrix re, im, fit_re, fit_im;
    for (int pass = 0; pass < refine_passes; ++pass) {
        for (int c = 0; c < C; ++c) {
            frame.spectrum(taps.row(c).data(), frame.length, s);
            for (int k = 0; k < H; ++k) spectra(k, c) = s[(std::size_t)(first_high + k)];
        }
        for (int k0 = 0; k0 < H; k0 += block) {
            const int rows = std::min(block, H - k0);
            rendered = spectra.middleRows(k0, rows) * encoding.transpose(); // rows x D
            // The measured magnitudes with the rendered phases, as real and
            // imaginary parts, each then through the solve (real matrix
            // products: Eigen's fast kernels take no mixed types).
            re.resize(rows, D);
            im.resize(rows, D);
            for (int k = 0; k < rows; ++k)
                for (int d = 0; d < D; ++d) {
                    const std::complex<double> v = rendered(k, d);
                    const double size = std::sqrt(v.real() * v.real() + v.imag() * v.imag());
                    const double g = magnitude(k0 + k, d), scale = size > 0 ? g / size : 0.0;
                    re(k, d) = size > 0 ? v.real() * scale : g;
                    im(k, d) = v.imag() * scale;
                }
            fit_re.noalias() = re * solve;
            fit_im.noalias() = im * solve;
            for (int k = 0; k < rows; ++k)
                for (int c = 0; c < C; ++c)
                    filters(first_high + k0 + k, c) = std::complex<double>(fit_re(k, c), fit_im(k, c));
        }
        to_taps();
    }
    return taps;
}

inline void apply_fade(Matrix &taps, double rate) {
    const int length = (int)taps.cols();
    const int fade = std::min(length, round_even(fade_seconds * rate));
    for (int n = 1; n <= fade; ++n) taps.col(length - fade + n - 1) *= 0.5 + 0.5 * std::cos(pi * n / (fade + 1));
}

inline std::vector<float> to_floats(const Matrix &taps) {
    std::vector<float> out((std::size_t)taps.size());
    for (Eigen::Index i = 0; i < taps.size(); ++i) out[(std::size_t)i] = (float)taps.data()[i];
    return out;
}

// Checks what the design relies on.
inline bool check(const Responses &r, std::string &error) {
    if (r.count() < 1 || r.taps < 1) {
        error = "no responses";
        return false;
    }
    if (!(r.rate > 0) || r.rate != std::floor(r.rate) || r.rate > 1e6) {
        error = "the rate must be a whole number of Hz, above 0";
        return false;
    }
    const std::size_t n = (std::size_t)r.count() * r.taps;
    if (r.azimuth_deg.size() != (std::size_t)r.count() || r.elevation_deg.size() != (std::size_t)r.count() ||
        r.left.size() != n || !(r.right.empty() || r.right.size() == n)) {
        error = "inconsistent sizes";
        return false;
    }
    for (const std::vector<double> *v : {&r.left, &r.right, &r.azimuth_deg, &r.elevation_deg})
        for (double x : *v)
            if (!std::isfinite(x)) {
                error = "a response or a direction is not a finite number";
                return false;
            }
    return true;
}

// A design that is in progress for one set of responses: the responses at
// one rate, resampled once and shared by the orders.
struct AtRate {
    int rate = 0, N = 0;
    double delay = 0;
    bool symmetric = false;
    std::vector<double> left, right;
};

inline bool prepare(const Responses &r, int rate, AtRate &out, std::string &error) {
    if (!check(r, error)) return false;
    if (rate <= 0) {
        error = "the target rate must be above 0";
        return false;
    }
    out.rate = rate;
    out.symmetric = mirror_symmetric(r);
    // The delay that all the responses share, at the file's rate.
    {
        std::vector<double> both = r.left;
        if (!out.symmetric) both.insert(both.end(), r.right.begin(), r.right.end());
        out.delay = common_delay(both, (int)(both.size() / (std::size_t)r.taps), r.taps, r.rate);
    }
    Resampler rs;
    if (!rs.init((long)r.rate, rate, error)) return false;
    out.N = rs.length(r.taps);
    if (out.N > max_resampled_taps) {
        error = "the responses would be " + whole((long)out.N) + " taps long at " + whole((long)rate) +
                " Hz: at most " + whole((long)max_resampled_taps);
        return false;
    }
    const int M = r.count();
    auto resample = [&](const std::vector<double> &in, std::vector<double> &to) {
        to.assign((std::size_t)M * out.N, 0.0);
        for (int m = 0; m < M; ++m) rs.run(in.data() + (std::size_t)m * r.taps, r.taps, to.data() + (std::size_t)m * out.N);
    };
    resample(r.left, out.left);
    if (!out.symmetric) {
        if (r.right.empty()) {
            error = "one ear only";
            return false;
        }
        resample(r.right, out.right);
    }
    return true;
}

// The filters of one order from responses prepared at a rate.
inline bool design(const Responses &r, const AtRate &a, int order, FilterSet &out, std::string &error) {
    const OrderDesign *od = nullptr;
    for (const OrderDesign &o : order_designs)
        if (o.order == order) od = &o;
    if (!od) {
        error = "no such order";
        return false;
    }
    std::vector<int> chosen;
    std::vector<double> weights;
    if (!design_directions(r, od->sphere, chosen, weights, error)) return false;
    if ((int)chosen.size() < od->channels) {
        error = "too few directions for order " + whole((long)order);
        return false;
    }
    const Matrix encoding = encode(order, r, chosen);
    // The fit needs directions that tell the channels apart: refuse a grid
    // that leaves one of them (nearly) unseen, e.g. order 1 on a horizontal grid.
    {
        const Vector w = Eigen::Map<const Vector>(weights.data(), (Eigen::Index)weights.size());
        const Matrix gram = encoding.transpose() * w.asDiagonal() * encoding;
        const Eigen::SelfAdjointEigenSolver<Matrix> eig(gram);
        const Vector ev = eig.eigenvalues();
        if (!(ev.minCoeff() > 1e-6 * ev.maxCoeff())) {
            error = "the directions do not cover what order " + whole((long)order) + " needs";
            return false;
        }
    }
    const double rate = a.rate;
    const int length = round_even(filter_seconds * rate);
    const int start = od->lead_in_s < 0 ? 0 : std::max(0, round_even((a.delay - od->lead_in_s) * rate));
    Frame frame(rate, a.N, a.delay, length, start);
    // The fit keeps each design direction's magnitude in every bin above the
    // cutoff: bound that (2^25 doubles, 256 MB).
    if ((double)chosen.size() * frame.bins > max_fit_values) {
        error = "too large to design: " + whole((long)chosen.size()) + " directions of " + whole((long)frame.bins) +
                " frequency bins at " + whole((long)a.rate) + " Hz";
        return false;
    }
    out.rate = a.rate;
    out.order = order;
    out.length = length;
    Matrix left = design_ear(*od, encoding, weights, chosen, a.left, a.N, frame);
    apply_fade(left, rate);
    out.left = to_floats(left);
    out.right.clear();
    if (!a.symmetric) {
        Matrix right = design_ear(*od, encoding, weights, chosen, a.right, a.N, frame);
        apply_fade(right, rate);
        out.right = to_floats(right);
    }
    return true;
}

} // namespace magls
} // namespace
