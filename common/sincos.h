// The exact vector sine and cosine: sin32 and cos32 (libm's double sine and
// cosine of an angle, rounded to float) of several angles at once, with the
// very same float bits.
//
// Contract.
//  - Inputs: doubles, any value. The panner's angles are floats widened to
//    double (the exact doubles k·az of them for the harmonics).
//  - sincos_lanes<L> (L = 2, 4 or 8 lanes) gives each lane's sine and cosine
//    in double, and two masks: `untrusted`, lanes whose doubles are not to be
//    used at all (|x| beyond the reduction's range, 2^20·π/2 or about 1.6
//    million, or infinite or NaN; or a reduced angle below 2^-30 other than
//    0), and `redo`, those lanes and the lanes whose double lies within
//    `window` double ulps of a point halfway between two floats.
//    sincos_4<V> does four angles in pieces of V lanes (V = 4 in the AVX2
//    and AVX-512 routines, 2 elsewhere), or eight at once in the AVX-512
//    routines (V = 8).
//  - sincos32_4<V> gives the four floats, libm's own in the lanes to redo;
//    its second form instead adds the lanes to redo to the caller's
//    `inexact` mask and leaves their floats unspecified, so the caller redoes
//    them (the panner then takes the group sample by sample).
//  - harmonics_4<N, V> gives the floats of the sines and cosines of k·az,
//    k = 1 .. N, from one call of sincos_4 and the angle-sum formulas, with
//    the same kind of `inexact` mask.
//  - Why the floats are libm's: the doubles are accurate to a few double
//    ulps (reduction by π/2 in three parts; fdlibm's minimax kernels on
//    |r| <= π/4, error below 2^-58), and libm's (glibc's: below one ulp)
//    too, so both lie within a few ulps of the exact value. Outside the
//    `window` of 2^14 ulps around a halfway point (far more than both
//    errors) both round to the float that the exact value rounds to; inside
//    it, and wherever the doubles are untrusted, libm itself is called.
//  - Cost and fallback (bench/trig_accuracy, ten million angles with their
//    doubles and triples, one pinned core of a shared AMD EPYC, four runs):
//    for steering values in -4 .. 4 turns, sincos32_4 takes 2.3 to 2.8 ns
//    per angle with AVX2 and 5.3 to 6.2 ns on two lanes, against 21 to 26 ns
//    for libm's sin and cos (a ninth and a quarter of libm's time), and
//    hands one angle in about 8600 back to libm (1.16e-4). For angles of all
//    sizes, a quarter of them beyond the reduction's range, 31% go back and
//    it takes half (AVX2) to 0.6 (two lanes) of libm's time. No float
//    differs from libm's. On eight lanes (AVX-512, a Zen 5) sincos_lanes
//    takes 1.5 to 1.7 ns per angle, against 2.6 on four (AVX2).

#pragma once

#include "lanes.h"

#include <cmath>
#include <cstdint>

namespace {

// Sines and cosines in double, of the float angle, rounded to float: the
// results the vector routines reproduce.
inline float sin32(double a) { return (float)std::sin(a); }
inline float cos32(double a) { return (float)std::cos(a); }

// Is the double within `window` of a point halfway between two floats? Its
// 29 low bits are those that rounding to float drops; halfway is 2^28. Where
// the double's error is below `window` double ulps and it is not that near,
// it rounds to the float that the exact value rounds to.
constexpr int64_t window = int64_t(1) << 14; // double ulps: one value in 2^14 is that near
template <class D, class I = decltype(D{} < D{})> [[gnu::always_inline]] inline I near_halfway(D d) {
    typedef uint64_t U __attribute__((vector_size(sizeof(D))));
    constexpr uint64_t low_bits = (uint64_t(1) << 29) - 1, halfway = uint64_t(1) << 28;
    // (low bits - (halfway - window)) mod 2^29 < 2 window, in three instructions
    return (I{} + 2 * window) > (I)(((U)d - (halfway - window)) & low_bits);
}

template <int L, class D = typename Lanes<L>::doubles, class I = typename Lanes<L>::longs>
[[gnu::always_inline]] inline void sincos_lanes(D x, D &s, D &c, I &untrusted, I &redo) {
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    constexpr double pio2_1 = 0x1.921fb544p+0;       // π/2, first 33 bits
    constexpr double pio2_2 = 0x1.0b4611a6p-34;      // the next 33 bits
    constexpr double pio2_3 = 0x1.3198a2e037073p-69; // the rest, rounded
    constexpr double shifter = 0x1.8p52;             // x + shifter - shifter rounds x to an integer
    constexpr double q_limit = 0x1p20;
    const I sign = I{} + INT64_MIN;
    const D t = x * two_over_pi;
    const I out_of_range = !((D)((I)t & ~sign) < q_limit); // NaN and infinities too
    const D shifted = t + shifter; // q in its low bits
    const D q = shifted - shifter;
    const D r = ((x - q * pio2_1) - q * pio2_2) - q * pio2_3;
    const D z = r * r;
    // Estrin's scheme: pairs of terms side by side, for a shorter chain.
    const D z2 = z * z, z4 = z2 * z2;
    const D ps = ((-1.66666666666666324348e-01 + z * 8.33333333332248946124e-03) +
                  z2 * (-1.98412698298579493134e-04 + z * 2.75573137070700676789e-06)) +
                 z4 * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10);
    const D pc = ((4.16666666666666019037e-02 + z * -1.38888888888741095749e-03) +
                  z2 * (2.48015872894767294178e-05 + z * -2.75573143513906633035e-07)) +
                 z4 * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11);
    const D sr = r * (1.0 + z * ps);          // sin r (of -0 too: -0)
    const D cr = (1.0 - 0.5 * z) + z2 * pc;  // cos r
    // Quadrant m = q mod 4, from the low bits of the shifted value: odd
    // quadrants swap sine and cosine; the sine is negative in quadrants 2
    // and 3, the cosine in 1 and 2 (bit 1 of m + 1). Selections and sign
    // flips are bitwise, one instruction each at any width.
    typedef uint64_t U __attribute__((vector_size(sizeof(D))));
    const U m = (U)shifted;
    const I odd = (I)(U{} - (m & 1));
    const D s0 = select(odd, cr, sr), c0 = select(odd, sr, cr);
    s = (D)((I)s0 ^ (I)(m >> 1 << 63));
    c = (D)((I)c0 ^ (I)((m + 1) >> 1 << 63));
    // Lanes to hand to libm: out of range, a reduced angle so small that its
    // relative error could matter (`untrusted`; r is 0 only for x = ±0, and
    // exact then), or a result too close to a rounding boundary of float.
    const D abs_r = (D)((I)r & ~sign);
    untrusted = either(out_of_range, both(abs_r < 0x1p-30, abs_r > 0.0));
    redo = either(untrusted, either(near_halfway(s), near_halfway(c)));
}

// Four angles in pieces of V lanes: V = 4 in the AVX2 routines (and in the
// AVX-512 ones, V = 8), 2 elsewhere (SSE2 or NEON; wider than the
// registers, GCC splits vector comparisons into scalar code). Eight angles
// at once in the AVX-512 routines.
template <int V>
[[gnu::always_inline]] inline void sincos_4(doubles4 x, doubles4 &s, doubles4 &c, longs4 &untrusted, longs4 &redo) {
    if constexpr (V >= 4) {
        sincos_lanes<4>(x, s, c, untrusted, redo);
    } else {
        doubles2 s0, c0, s1, c1;
        longs2 u0, u1, r0, r1;
        sincos_lanes<2>(__builtin_shufflevector(x, x, 0, 1), s0, c0, u0, r0);
        sincos_lanes<2>(__builtin_shufflevector(x, x, 2, 3), s1, c1, u1, r1);
        s = __builtin_shufflevector(s0, s1, 0, 1, 2, 3);
        c = __builtin_shufflevector(c0, c1, 0, 1, 2, 3);
        untrusted = __builtin_shufflevector(u0, u1, 0, 1, 2, 3);
        redo = __builtin_shufflevector(r0, r1, 0, 1, 2, 3);
    }
}

template <int V>
[[gnu::always_inline]] inline void sincos_4(doubles8 x, doubles8 &s, doubles8 &c, longs8 &untrusted, longs8 &redo) {
    static_assert(V == 8, "eight lanes in the AVX-512 routines only");
    sincos_lanes<8>(x, s, c, untrusted, redo);
}

// Rounds the doubles to float, with libm's results in the lanes to redo.
template <int V>
[[gnu::always_inline]] inline void round_4(doubles4 x, doubles4 s, doubles4 c, longs4 redo, floats4 &s_out,
                                           floats4 &c_out) {
    s_out = narrow<V>(s);
    c_out = narrow<V>(c);
    if (any<V>(redo)) [[unlikely]] {
        for (int l = 0; l < 4; ++l)
            if (redo[l]) {
                s_out[l] = sin32(x[l]);
                c_out[l] = cos32(x[l]);
            }
    }
}

// sin32 and cos32 of four angles.
template <int V> [[gnu::always_inline]] inline void sincos32_4(doubles4 x, floats4 &s_out, floats4 &c_out) {
    doubles4 s, c;
    longs4 untrusted, redo;
    sincos_4<V>(x, s, c, untrusted, redo);
    round_4<V>(x, s, c, redo, s_out, c_out);
}

// The same, except that the lanes to redo are added to `inexact` instead; their
// floats are not libm's, and the caller does not use them. Of eight angles
// too, in the AVX-512 routines.
template <int V, class D, class F, class I>
[[gnu::always_inline]] inline void sincos32_4(D x, F &s_out, F &c_out, I &inexact) {
    D s, c;
    I untrusted, redo;
    sincos_4<V>(x, s, c, untrusted, redo);
    inexact = either(inexact, redo);
    s_out = narrow<V>(s), c_out = narrow<V>(c);
}

// The harmonics of four azimuths (or eight, in the AVX-512 routines): the
// first by the vector routine, the higher ones from it by the angle-sum
// formulas, in double, all rounded to float. s1 and c1 are within 2 double
// ulps; then s2 is within 9 ulps, c2 = (c1 - s1)(c1 + s1) within 2^-49.2 and
// s3, c3 within 2^-48.1 (absolute). Relative to a small result these grow, so
// a harmonic with a lane below 2^-8 (c2) or 2^-7 (s3, c3) in size comes from
// the vector routine instead (k·az is exact for k up to 3). Otherwise every
// error is below window / 4. Lanes whose floats may not be libm's (untrusted
// or near a rounding boundary) are added to `inexact`; their floats are not
// used.
template <int N, int V, class D, class F, class I>
[[gnu::always_inline]] inline void harmonics_4(D az, F *s, F *c, I &inexact) {
    D s1, c1;
    I untrusted, redo;
    sincos_4<V>(az, s1, c1, untrusted, redo);
    inexact = either(inexact, redo);
    s[0] = narrow<V>(s1), c[0] = narrow<V>(c1);
    if constexpr (N >= 2) {
        auto small = [](D v, double limit) { return both(v < limit, v > -limit); };
        const D s2 = (s1 * c1) * 2.0, c2 = (c1 - s1) * (c1 + s1);
        inexact = either(inexact, either(near_halfway(s2), near_halfway(c2)));
        if (any<V>(small(c2, 0x1p-8))) [[unlikely]]
            sincos32_4<V>(2 * az, s[1], c[1], inexact);
        else
            s[1] = narrow<V>(s2), c[1] = narrow<V>(c2);
        if constexpr (N == 3) {
            const D s3 = s2 * c1 + c2 * s1, c3 = c2 * c1 - s2 * s1;
            inexact = either(inexact, either(near_halfway(s3), near_halfway(c3)));
            if (any<V>(either(small(s3, 0x1p-7), small(c3, 0x1p-7)))) [[unlikely]]
                sincos32_4<V>(3 * az, s[2], c[2], inexact);
            else
                s[2] = narrow<V>(s3), c[2] = narrow<V>(c3);
        }
    }
}

} // namespace
