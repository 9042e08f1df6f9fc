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
    const float *twr, *twi; // exp(-2 pi i k / n), k < n
    const float *rtr, *rti; // exp(-2 pi i k / 2n), k < n
};

// Floats of table that fft_init needs for n complex points.
constexpr std::size_t fft_table_floats(int n) { return 4 * (std::size_t)n; }

// Fills `tables` (fft_table_floats(n) floats) and returns the transform.
inline RealFft fft_init(int n, float *tables) {
    constexpr double pi = 3.141592653589793;
    RealFft f;
    f.n = n;
    float *twr = tables, *twi = twr + n, *rtr = twi + n, *rti = rtr + n;
    for (int k = 0; k < n; ++k) {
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

typedef float fft_f4 __attribute__((vector_size(16)));
[[gnu::always_inline]] inline fft_f4 fft_load(const float *p) {
    fft_f4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void fft_store(float *p, fft_f4 v) { __builtin_memcpy(p, &v, sizeof v); }

// One Stockham stage of stride s: from a to b, both split complex arrays.
// Butterfly p of this stage's len = n/s points: its two inputs s runs apart by
// len/2, its outputs side by side, the difference turned by exp(-2 pi i p / len).
// In groups of four values (GCC's vector types, SSE or NEON or plain code):
// along q when s >= 4; along p, outputs interleaved, when s is 1 or 2. Every
// lane does the scalar butterfly's arithmetic, so the bits do not depend on
// the grouping.
inline void fft_stage(const RealFft &f, int s, const float *__restrict ar, const float *__restrict ai,
                      float *__restrict br, float *__restrict bi) {
    const int m = f.n / (2 * s);
    auto butterfly = [](fft_f4 xr, fft_f4 xi, fft_f4 yr, fft_f4 yi, fft_f4 wr, fft_f4 wi, fft_f4 &sr,
                        fft_f4 &si, fft_f4 &tr, fft_f4 &ti) {
        const fft_f4 dr = xr - yr, di = xi - yi;
        sr = xr + yr, si = xi + yi;
        tr = dr * wr - di * wi, ti = dr * wi + di * wr;
    };
    if (f.n < 8) { // too short for groups
        for (int p = 0; p < m; ++p) {
            const float wr = f.twr[p * s], wi = f.twi[p * s];
            for (int q = 0; q < s; ++q) {
                const float xr = ar[q + s * p], xi = ai[q + s * p], yr = ar[q + s * (p + m)], yi = ai[q + s * (p + m)];
                const float dr = xr - yr, di = xi - yi;
                br[q + 2 * s * p] = xr + yr, bi[q + 2 * s * p] = xi + yi;
                br[q + 2 * s * p + s] = dr * wr - di * wi, bi[q + 2 * s * p + s] = dr * wi + di * wr;
            }
        }
    } else if (s == 1) { // four butterflies p .. p + 3
        for (int p = 0; p < m; p += 4) {
            fft_f4 sr, si, tr, ti;
            butterfly(fft_load(ar + p), fft_load(ai + p), fft_load(ar + p + m), fft_load(ai + p + m),
                      fft_load(f.twr + p), fft_load(f.twi + p), sr, si, tr, ti);
            fft_store(br + 2 * p, __builtin_shufflevector(sr, tr, 0, 4, 1, 5));
            fft_store(br + 2 * p + 4, __builtin_shufflevector(sr, tr, 2, 6, 3, 7));
            fft_store(bi + 2 * p, __builtin_shufflevector(si, ti, 0, 4, 1, 5));
            fft_store(bi + 2 * p + 4, __builtin_shufflevector(si, ti, 2, 6, 3, 7));
        }
    } else if (s == 2) { // butterflies p and p + 1, q = 0, 1 each
        for (int p = 0; p < m; p += 2) {
            const fft_f4 wr = {f.twr[2 * p], f.twr[2 * p], f.twr[2 * p + 2], f.twr[2 * p + 2]};
            const fft_f4 wi = {f.twi[2 * p], f.twi[2 * p], f.twi[2 * p + 2], f.twi[2 * p + 2]};
            fft_f4 sr, si, tr, ti;
            butterfly(fft_load(ar + 2 * p), fft_load(ai + 2 * p), fft_load(ar + 2 * (p + m)),
                      fft_load(ai + 2 * (p + m)), wr, wi, sr, si, tr, ti);
            fft_store(br + 4 * p, __builtin_shufflevector(sr, tr, 0, 1, 4, 5));
            fft_store(br + 4 * p + 4, __builtin_shufflevector(sr, tr, 2, 3, 6, 7));
            fft_store(bi + 4 * p, __builtin_shufflevector(si, ti, 0, 1, 4, 5));
            fft_store(bi + 4 * p + 4, __builtin_shufflevector(si, ti, 2, 3, 6, 7));
        }
    } else {
        for (int p = 0; p < m; ++p) {
            const fft_f4 wr = fft_f4{} + f.twr[p * s], wi = fft_f4{} + f.twi[p * s];
            const float *xr = ar + s * p, *xi = ai + s * p, *yr = xr + s * m, *yi = xi + s * m;
            float *sr = br + 2 * s * p, *si = bi + 2 * s * p, *tr = sr + s, *ti = si + s;
            for (int q = 0; q < s; q += 4) {
                fft_f4 vsr, vsi, vtr, vti;
                butterfly(fft_load(xr + q), fft_load(xi + q), fft_load(yr + q), fft_load(yi + q), wr, wi, vsr,
                          vsi, vtr, vti);
                fft_store(sr + q, vsr), fft_store(si + q, vsi), fft_store(tr + q, vtr), fft_store(ti + q, vti);
            }
        }
    }
}

// One radix-4 Stockham stage of stride s (len = n/s points, len/4
// butterflies of four inputs len/4 apart), from a to b: the four outputs of
// butterfly p side by side, turned by w^0, w^p, w^2p, w^3p, w = exp(-2 pi i
// / len). Along q in groups of four when s >= 4; for s = 1 along p, the
// outputs of four butterflies transposed into place.
inline void fft_stage4(const RealFft &f, int s, const float *__restrict ar, const float *__restrict ai,
                       float *__restrict br, float *__restrict bi) {
    const int m = f.n / (4 * s);
    struct C {
        fft_f4 r, i;
    };
    auto turn = [](C a, fft_f4 wr, fft_f4 wi) { return C{a.r * wr - a.i * wi, a.r * wi + a.i * wr}; };
    // y0 = (a0 + a2) + (a1 + a3), y1 = ((a0 - a2) - i (a1 - a3)) w^p,
    // y2 = ((a0 + a2) - (a1 + a3)) w^2p, y3 = ((a0 - a2) + i (a1 - a3)) w^3p
    auto butterfly = [&](C a0, C a1, C a2, C a3, const fft_f4 *w, C *y) {
        const C t0 = {a0.r + a2.r, a0.i + a2.i}, t1 = {a0.r - a2.r, a0.i - a2.i};
        const C t2 = {a1.r + a3.r, a1.i + a3.i}, t3 = {a1.i - a3.i, a3.r - a1.r}; // -i (a1 - a3)
        y[0] = {t0.r + t2.r, t0.i + t2.i};
        y[1] = turn({t1.r + t3.r, t1.i + t3.i}, w[0], w[1]);
        y[2] = turn({t0.r - t2.r, t0.i - t2.i}, w[2], w[3]);
        y[3] = turn({t1.r - t3.r, t1.i - t3.i}, w[4], w[5]);
    };
    if (s == 1) {
        for (int p = 0; p < m; p += 4) {
            const fft_f4 w[6] = {fft_f4{f.twr[p], f.twr[p + 1], f.twr[p + 2], f.twr[p + 3]},
                                 fft_f4{f.twi[p], f.twi[p + 1], f.twi[p + 2], f.twi[p + 3]},
                                 fft_f4{f.twr[2 * p], f.twr[2 * p + 2], f.twr[2 * p + 4], f.twr[2 * p + 6]},
                                 fft_f4{f.twi[2 * p], f.twi[2 * p + 2], f.twi[2 * p + 4], f.twi[2 * p + 6]},
                                 fft_f4{f.twr[3 * p], f.twr[3 * p + 3], f.twr[3 * p + 6], f.twr[3 * p + 9]},
                                 fft_f4{f.twi[3 * p], f.twi[3 * p + 3], f.twi[3 * p + 6], f.twi[3 * p + 9]}};
            C a[4], y[4];
            for (int r = 0; r < 4; ++r) a[r] = {fft_load(ar + p + r * m), fft_load(ai + p + r * m)};
            butterfly(a[0], a[1], a[2], a[3], w, y);
            // lane l of y[r] goes to 4 (p + l) + r: a 4 x 4 transpose
            auto transpose = [](fft_f4 y0, fft_f4 y1, fft_f4 y2, fft_f4 y3, float *out) {
                const fft_f4 lo01 = __builtin_shufflevector(y0, y1, 0, 4, 1, 5);
                const fft_f4 hi01 = __builtin_shufflevector(y0, y1, 2, 6, 3, 7);
                const fft_f4 lo23 = __builtin_shufflevector(y2, y3, 0, 4, 1, 5);
                const fft_f4 hi23 = __builtin_shufflevector(y2, y3, 2, 6, 3, 7);
                fft_store(out, __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5));
                fft_store(out + 4, __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7));
                fft_store(out + 8, __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5));
                fft_store(out + 12, __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7));
            };
            transpose(y[0].r, y[1].r, y[2].r, y[3].r, br + 4 * p);
            transpose(y[0].i, y[1].i, y[2].i, y[3].i, bi + 4 * p);
        }
        return;
    }
    for (int p = 0; p < m; ++p) {
        const fft_f4 w[6] = {fft_f4{} + f.twr[p * s],     fft_f4{} + f.twi[p * s],
                             fft_f4{} + f.twr[2 * p * s], fft_f4{} + f.twi[2 * p * s],
                             fft_f4{} + f.twr[3 * p * s], fft_f4{} + f.twi[3 * p * s]};
        for (int q = 0; q < s; q += 4) {
            C a[4], y[4];
            for (int r = 0; r < 4; ++r) a[r] = {fft_load(ar + q + s * (p + r * m)), fft_load(ai + q + s * (p + r * m))};
            butterfly(a[0], a[1], a[2], a[3], w, y);
            for (int r = 0; r < 4; ++r) {
                fft_store(br + q + s * (4 * p + r), y[r].r);
                fft_store(bi + q + s * (4 * p + r), y[r].i);
            }
        }
    }
}

// The complex transform of the n points in (r, i) = a, using b as the other
// work array; returns true when the result landed in b, false when in a.
// Radix-4 stages while four points remain per butterfly, then, for an odd
// power of two, one radix-2 stage; short transforms radix 2 throughout.
// For the inverse transform the caller swaps real and imaginary arrays on
// the way in and on the way out.
inline bool fft_complex(const RealFft &f, float *ar, float *ai, float *br, float *bi) {
    bool in_b = false;
    int s = 1;
    if (f.n >= 16)
        for (; 4 * s <= f.n; s *= 4) {
            if (in_b)
                fft_stage4(f, s, br, bi, ar, ai);
            else
                fft_stage4(f, s, ar, ai, br, bi);
            in_b = !in_b;
        }
    for (; s < f.n; s *= 2) {
        if (in_b)
            fft_stage(f, s, br, bi, ar, ai);
        else
            fft_stage(f, s, ar, ai, br, bi);
        in_b = !in_b;
    }
    return in_b;
}

[[gnu::always_inline]] inline fft_f4 fft_reversed(const float *p) {
    const fft_f4 v = fft_load(p);
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
}

// The step between the complex transform of n points and the real one of 2n,
// both ways, for bins k = 1 .. n - 1 (bin 0, the DC and Nyquist pair, is the
// caller's). T is float or a group of four; `at` loads bins k .. k + 3 of an
// array, `back` bins n - k - 3 .. n - k reversed, so that lane l is bin
// n - (k + l). Z[k] = E[k] + i O[k], E and O the spectra of the even and odd
// samples:
//  forward: E = (Z[k] + conj Z[n-k]) / 2, O = -i (Z[k] - conj Z[n-k]) / 2,
//    X[k] = E + exp(-2 pi i k / 2n) O;
//  inverse: 2E = X[k] + conj X[n-k], 2O = exp(+2 pi i k / 2n) (X[k] -
//    conj X[n-k]), Z[k] = 2E + i 2O, the factor 2 kept so that the round
//    trip is N x.
template <class T> struct FftSplit {
    [[gnu::always_inline]] static void forward(T zr, T zi, T cr, T ci, T wr, T wi, T &xr, T &xi) {
        const T er = 0.5f * (zr + cr), ei = 0.5f * (zi - ci);
        const T orr = 0.5f * (zi + ci), oi = -0.5f * (zr - cr);
        xr = er + (wr * orr - wi * oi);
        xi = ei + (wr * oi + wi * orr);
    }
    [[gnu::always_inline]] static void inverse(T xr, T xi, T cr, T ci, T wr, T wi, T &zr, T &zi) {
        const T er = xr + cr, ei = xi - ci;
        const T dr = xr - cr, di = xi + ci;
        const T orr = dr * wr + di * wi, oi = di * wr - dr * wi; // times exp(+2 pi i k / 2n)
        zr = er - oi;
        zi = ei + orr;
    }
};

// Bins k = 1 .. n - 1 of one direction of the split, from (ar, ai) to (br, bi).
template <bool forward>
[[gnu::always_inline]] inline void fft_split(const RealFft &f, const float *ar, const float *ai, float *br,
                                             float *bi) {
    const int n = f.n;
    int k = 1;
    for (; k + 4 <= n; k += 4) {
        fft_f4 r, i;
        const fft_f4 a = fft_load(ar + k), b = fft_load(ai + k);
        const fft_f4 c = fft_reversed(ar + n - k - 3), d = fft_reversed(ai + n - k - 3);
        if constexpr (forward)
            FftSplit<fft_f4>::forward(a, b, c, d, fft_load(f.rtr + k), fft_load(f.rti + k), r, i);
        else
            FftSplit<fft_f4>::inverse(a, b, c, d, fft_load(f.rtr + k), fft_load(f.rti + k), r, i);
        fft_store(br + k, r), fft_store(bi + k, i);
    }
    for (; k < n; ++k) {
        if constexpr (forward)
            FftSplit<float>::forward(ar[k], ai[k], ar[n - k], ai[n - k], f.rtr[k], f.rti[k], br[k], bi[k]);
        else
            FftSplit<float>::inverse(ar[k], ai[k], ar[n - k], ai[n - k], f.rtr[k], f.rti[k], br[k], bi[k]);
    }
}

// X = the spectrum of the 2n samples x. w1, w2: work arrays of 2n floats.
inline void fft_forward(const RealFft &f, const float *__restrict x, float *__restrict X, float *w1, float *w2) {
    const int n = f.n;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const fft_f4 a = fft_load(x + 2 * j), b = fft_load(x + 2 * j + 4);
        fft_store(w1 + j, __builtin_shufflevector(a, b, 0, 2, 4, 6));
        fft_store(w1 + n + j, __builtin_shufflevector(a, b, 1, 3, 5, 7));
    }
    for (; j < n; ++j) w1[j] = x[2 * j], w1[n + j] = x[2 * j + 1];
    const float *z = fft_complex(f, w1, w1 + n, w2, w2 + n) ? w2 : w1;
    X[0] = z[0] + z[n];
    X[n] = z[0] - z[n];
    fft_split<true>(f, z, z + n, X, X + n);
}

// x = N times the 2n samples whose spectrum is X. w1, w2: work arrays of 2n
// floats. X is left unchanged.
inline void fft_inverse(const RealFft &f, const float *__restrict X, float *__restrict x, float *w1, float *w2) {
    const int n = f.n;
    float *zr = w1, *zi = w1 + n;
    zr[0] = X[0] + X[n];
    zi[0] = X[0] - X[n];
    fft_split<false>(f, X, X + n, zr, zi);
    // The inverse by the forward transform: swap real and imaginary parts.
    const bool in_w2 = fft_complex(f, zi, zr, w2 + n, w2);
    const float *yr = in_w2 ? w2 : w1, *yi = in_w2 ? w2 + n : w1 + n;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const fft_f4 a = fft_load(yr + j), b = fft_load(yi + j);
        fft_store(x + 2 * j, __builtin_shufflevector(a, b, 0, 4, 1, 5));
        fft_store(x + 2 * j + 4, __builtin_shufflevector(a, b, 2, 6, 3, 7));
    }
    for (; j < n; ++j) x[2 * j] = yr[j], x[2 * j + 1] = yi[j];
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

// acc = the sum over i < count of X[i] H[i], bin by bin, in the packed split
// form: the products added in the order of i, as fft_multiply_add would add
// them to zeros, but with the sums in registers, sixteen bins at a time (four
// groups, so that four chains of additions overlap), and no pass over acc
// per product.
inline void fft_multiply_sum(int n, int count, const float *const *X, const float *const *H, float *__restrict acc) {
    if (n % 16 != 0) {
        for (int k = 0; k < 2 * n; ++k) acc[k] = 0.0f;
        for (int i = 0; i < count; ++i) fft_multiply_add(n, X[i], H[i], acc);
        return;
    }
    for (int k = 0; k < n; k += 16) {
        fft_f4 ar[4] = {}, ai[4] = {};
        for (int i = 0; i < count; ++i) {
            const float *xr = X[i] + k, *xi = X[i] + n + k, *hr = H[i] + k, *hi = H[i] + n + k;
            for (int g = 0; g < 4; ++g) {
                const fft_f4 a = fft_load(xr + 4 * g), b = fft_load(xi + 4 * g);
                const fft_f4 c = fft_load(hr + 4 * g), d = fft_load(hi + 4 * g);
                ar[g] += a * c - b * d;
                ai[g] += a * d + b * c;
            }
        }
        for (int g = 0; g < 4; ++g) fft_store(acc + k + 4 * g, ar[g]), fft_store(acc + n + k + 4 * g, ai[g]);
    }
    float dc = 0.0f, nyquist = 0.0f;
    for (int i = 0; i < count; ++i) dc += X[i][0] * H[i][0], nyquist += X[i][n] * H[i][n];
    acc[0] = dc, acc[n] = nyquist;
}

} // namespace
