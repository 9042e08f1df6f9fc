// A real FFT of a power-of-two size for fast convolution: forward and
// inverse, in single precision, on caller-owned memory (no allocation, no
// global state, so that any number of objects may share nothing and run
// from any thread).
//
// Size N = 2n real samples, n a power of two (n >= 1). The real transform
// is a complex one of n points on the even and odd samples taken as real and
// imaginary parts, followed by the usual split into the two half-spectra.
// The complex transform is Stockham's autosort form, radix 2, decimation in
// frequency: no bit-reversal pass, and every stage past the first reads and
// writes runs of s contiguous values (s = 1, 2, 4 ... n/2), which the
// compiler turns into vector code on any target. Stages ping-pong between
// two work arrays.
//
// A spectrum is 2n floats in split form: re[0 .. n) then im[0 .. n), bin k
// for 0 < k < n; bin 0 is real (DC) in re[0], and bin n, the Nyquist bin,
// also real, sits in im[0]. Products of two spectra therefore treat index 0
// as two real products (see fft_multiply_add).
//
// Unnormalised: fft_inverse(fft_forward(x)) is N x.
//
// Twiddles are computed in double and rounded once; every operation is a
// plain float product or sum, in an order fixed by the code, so the results
// are the same on every target built without fast-math or contraction.

#pragma once

#include <cmath>
#include <cstddef>

namespace {

struct RealFft {
    int n = 0;              // complex points; N = 2n real samples
    const float *twr, *twi; // exp(-2 pi i k / n), k < n/2
    const float *rtr, *rti; // exp(-2 pi i k / 2n), k < n
};

// Floats of table that fft_init needs for n complex points.
constexpr std::size_t fft_table_floats(int n) { return 2 * (std::size_t)(n / 2) + 2 * (std::size_t)n; }

// Fills `tables` (fft_table_floats(n) floats) and returns the transform.
inline RealFft fft_init(int n, float *tables) {
    constexpr double pi = 3.141592653589793;
    RealFft f;
    f.n = n;
    const int h = n / 2;
    float *twr = tables, *twi = twr + h, *rtr = twi + h, *rti = rtr + n;
    for (int k = 0; k < h; ++k) {
        twr[k] = (float)std::cos(2 * pi * k / n);
        twi[k] = (float)-std::sin(2 * pi * k / n);
    }
    for (int k = 0; k < n; ++k) {
        rtr[k] = (float)std::cos(pi * k / n);
        rti[k] = (float)-std::sin(pi * k / n);
    }
    f.twr = twr, f.twi = twi, f.rtr = rtr, f.rti = rti;
    return f;
}

// One Stockham stage of stride s: from a to b, both split complex arrays.
// Butterfly p of this stage's len = n/s points: its two inputs s runs apart by
// len/2, its outputs side by side, the difference turned by exp(-2 pi i p / len).
inline void fft_stage(const RealFft &f, int s, const float *__restrict ar, const float *__restrict ai,
                      float *__restrict br, float *__restrict bi) {
    const int m = f.n / (2 * s);
    if (s == 1) {
        for (int p = 0; p < m; ++p) {
            const float wr = f.twr[p], wi = f.twi[p];
            const float xr = ar[p], xi = ai[p], yr = ar[p + m], yi = ai[p + m];
            const float dr = xr - yr, di = xi - yi;
            br[2 * p] = xr + yr;
            bi[2 * p] = xi + yi;
            br[2 * p + 1] = dr * wr - di * wi;
            bi[2 * p + 1] = dr * wi + di * wr;
        }
        return;
    }
    for (int p = 0; p < m; ++p) {
        const float wr = f.twr[p * s], wi = f.twi[p * s];
        const float *xr = ar + s * p, *xi = ai + s * p, *yr = xr + s * m, *yi = xi + s * m;
        float *sr = br + 2 * s * p, *si = bi + 2 * s * p, *tr = sr + s, *ti = si + s;
        for (int q = 0; q < s; ++q) {
            const float dr = xr[q] - yr[q], di = xi[q] - yi[q];
            sr[q] = xr[q] + yr[q];
            si[q] = xi[q] + yi[q];
            tr[q] = dr * wr - di * wi;
            ti[q] = dr * wi + di * wr;
        }
    }
}

// The complex transform of the n points in (r, i) = a, using b as the other
// work array; returns true when the result landed in b, false when in a.
// For the inverse transform the caller swaps real and imaginary arrays on the
// way in and on the way out.
inline bool fft_complex(const RealFft &f, float *ar, float *ai, float *br, float *bi) {
    bool in_b = false;
    for (int s = 1; s < f.n; s *= 2) {
        if (in_b)
            fft_stage(f, s, br, bi, ar, ai);
        else
            fft_stage(f, s, ar, ai, br, bi);
        in_b = !in_b;
    }
    return in_b;
}

// X = the spectrum of the 2n samples x. w1, w2: work arrays of 2n floats.
inline void fft_forward(const RealFft &f, const float *__restrict x, float *__restrict X, float *w1, float *w2) {
    const int n = f.n;
    for (int j = 0; j < n; ++j) w1[j] = x[2 * j], w1[n + j] = x[2 * j + 1];
    const float *z = fft_complex(f, w1, w1 + n, w2, w2 + n) ? w2 : w1;
    const float *zr = z, *zi = z + n;
    float *Xr = X, *Xi = X + n;
    // Z[k] = E[k] + i O[k], E and O the spectra of the even and odd samples:
    // E = (Z[k] + conj Z[n-k]) / 2, O = -i (Z[k] - conj Z[n-k]) / 2, and
    // X[k] = E[k] + exp(-2 pi i k / 2n) O[k].
    Xr[0] = zr[0] + zi[0];
    Xi[0] = zr[0] - zi[0];
    for (int k = 1; k < n; ++k) {
        const float er = 0.5f * (zr[k] + zr[n - k]), ei = 0.5f * (zi[k] - zi[n - k]);
        const float orr = 0.5f * (zi[k] + zi[n - k]), oi = -0.5f * (zr[k] - zr[n - k]);
        const float wr = f.rtr[k], wi = f.rti[k];
        Xr[k] = er + (wr * orr - wi * oi);
        Xi[k] = ei + (wr * oi + wi * orr);
    }
}

// x = N times the 2n samples whose spectrum is X. w1, w2: work arrays of 2n
// floats. X is left unchanged.
inline void fft_inverse(const RealFft &f, const float *__restrict X, float *__restrict x, float *w1, float *w2) {
    const int n = f.n;
    const float *Xr = X, *Xi = X + n;
    float *zr = w1, *zi = w1 + n;
    // The steps of fft_forward undone, each half twice: 2E + i 2O, the
    // factor 2 kept so that the round trip is N x.
    zr[0] = Xr[0] + Xi[0];
    zi[0] = Xr[0] - Xi[0];
    for (int k = 1; k < n; ++k) {
        const float er = Xr[k] + Xr[n - k], ei = Xi[k] - Xi[n - k];
        const float dr = Xr[k] - Xr[n - k], di = Xi[k] + Xi[n - k];
        const float wr = f.rtr[k], wi = -f.rti[k];
        const float orr = dr * wr - di * wi, oi = dr * wi + di * wr; // times exp(+2 pi i k / 2n)
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
    // The inverse by the forward transform: swap real and imaginary parts.
    const bool in_w2 = fft_complex(f, zi, zr, w2 + n, w2);
    const float *yr = in_w2 ? w2 : w1, *yi = in_w2 ? w2 + n : w1 + n;
    for (int j = 0; j < n; ++j) x[2 * j] = yr[j], x[2 * j + 1] = yi[j];
}

// acc += X H, bin by bin, for spectra in the packed split form above.
inline void fft_multiply_add(int n, const float *__restrict X, const float *__restrict H, float *__restrict acc) {
    const float *xr = X, *xi = X + n, *hr = H, *hi = H + n;
    float *ar = acc, *ai = acc + n;
    const float dc = ar[0] + xr[0] * hr[0], nyquist = ai[0] + xi[0] * hi[0];
    for (int k = 0; k < n; ++k) {
        ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
        ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
    ar[0] = dc, ai[0] = nyquist;
}

} // namespace
