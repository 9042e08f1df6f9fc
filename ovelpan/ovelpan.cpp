// ovelpan~: places a mono signal at a direction and encodes it as an Ambisonic
// channel set (Furse-Malham order and weighting): first order W X Y Z, second-
// order horizontal W X Y U V, or third-order horizontal W X Y U V P Q.
//
// The direction comes, sample by sample, either from the "az" and "el"
// messages or from the two steering signals: a steering signal takes over on
// each sample on which it differs from its own previous sample, and the
// message angles steer every sample on which neither signal moved.

#include <m_pd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ovelpan~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ovelpan_tilde_class;
const char version[] =
    "[ovelpan~] v. 1 (2015) for Pd, by the ovel developers";

struct t_ovelpan_tilde {
    t_object header;
    t_float scalar_in;
    double el_value;    // last "el" argument; exactly 0 turns elevation off
    double az_rad;      // message azimuth, radians
    double el_rad;      // message elevation, radians
    int32_t order;
    t_float prev_az_sig; // signal angles of the last sample processed
    t_float prev_el_sig;
};

constexpr double pi = 3.141592653589793;
constexpr double w_weight = 0.707; // W's weight: 0.707 exactly, not 1/sqrt(2)

// ---------------------------------------------------------------- steering

// The direction of one sample. A horizontal source lies at el = 0.
struct Direction {
    float az, el;
};

// Azimuth in turns, elevation as a fraction of a half turn from straight
// down, to radians in double: of twice the azimuth (doubled in float), and
// of the elevation. T is double or a vector of doubles. The steering signals
// round the result to float; the messages keep it in double.
template <class T> inline T azimuth_radians(T twice) { return twice * pi; }
template <class T> inline T elevation_radians(T e) { return (e - 0.5) * pi; }
inline float azimuth_angle(float a) { return (float)azimuth_radians((double)(a + a)); }
inline float elevation_angle(float e) { return (float)elevation_radians((double)e); }

// The steering rule for one sample with steering inputs a and e. A NaN angle
// is replaced by the previous one, so it counts as unchanged and the record
// never holds NaN.
inline Direction steer(t_ovelpan_tilde *x, float a, float e) {
    float A = azimuth_angle(a), E = elevation_angle(e);
    if (std::isnan(A)) A = x->prev_az_sig;
    if (std::isnan(E)) E = x->prev_el_sig;
    Direction d;
    if (E != x->prev_el_sig)
        d = {A, E};                 // elevation signal moved: signal steering, full
    else if (A != x->prev_az_sig)
        d = {A, 0.f};               // only the azimuth moved: signal steering, horizontal
    else                            // neither moved: the message angles
        d = {(float)x->az_rad, x->el_value != 0 ? (float)x->el_rad : 0.f};
    x->prev_az_sig = A;
    x->prev_el_sig = E;
    return d;
}

// ---------------------------------------------------------------- encoding

// Sines and cosines in double, of the float angle, rounded to float.
inline float sin32(double a) { return (float)std::sin(a); }
inline float cos32(double a) { return (float)std::cos(a); }

// Channels of an order: W, then cos and sin of each harmonic k·az, then Z in
// first order only.
template <int N> constexpr int channels = N == 1 ? 4 : 2 * N + 1;

// Encodes S at d into y[0 .. channels<N>). The harmonic of order k is
// cos(k·az)·S, then times cos(el) k times, each product rounded to float.
template <int N> inline void encode(float S, Direction d, float *y) {
    const float ce = cos32(d.el);
    y[0] = (float)((double)S * w_weight);
    for (int k = 1; k <= N; ++k) {
        const double kaz = k * (double)d.az; // exact for k up to 3
        float c = cos32(kaz) * S, s = sin32(kaz) * S;
        for (int j = 0; j < k; ++j) {
            c *= ce;
            s *= ce;
        }
        y[2 * k - 1] = c;
        y[2 * k] = s;
    }
    if constexpr (N == 1) y[3] = sin32(d.el) * S;
}

// ---------------------------------------------------------------- vectors

// Vector types for groups of samples, one lane per sample. GCC's vector types
// keep the code portable: the compiler maps them onto the registers of the
// function's target (SSE2 on every x86-64, NEON on ARM64, AVX2 in the AVX2
// routines), or onto plain code. Everything that passes them is inlined into
// its routine, so the argument-passing ABI of vector types (GCC's -Wpsabi
// note) never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double doubles2 __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t longs2 __attribute__((vector_size(2 * sizeof(int64_t))));
typedef double doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef int64_t longs4 __attribute__((vector_size(4 * sizeof(int64_t))));
typedef float floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef int32_t ints4 __attribute__((vector_size(4 * sizeof(int32_t))));
typedef float floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef int32_t ints8 __attribute__((vector_size(8 * sizeof(int32_t))));

// Doubles of the sine and cosine routine: L lanes (2 or 4).
template <int L> struct Lanes;
template <> struct Lanes<2> {
    typedef doubles2 doubles;
    typedef longs2 longs;
};
template <> struct Lanes<4> {
    typedef doubles4 doubles;
    typedef longs4 longs;
};

// Floats of a group of G samples: eight in the AVX2 routines (one register),
// four elsewhere. Their doubles go by quarters of four lanes.
template <int G> struct Group;
template <> struct Group<4> {
    typedef floats4 floats;
    typedef ints4 ints;
};
template <> struct Group<8> {
    typedef floats8 floats;
    typedef ints8 ints;
};

// Four floats to doubles and back. GCC splits these conversions in two when
// it lowers generic vectors, even for AVX2; V = 4 (the AVX2 routines, which
// inline these) asks for the single instructions. (Clang needs no help.)
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
__attribute__((target("avx2"))) inline doubles4 widen_avx2(floats4 f) { return __builtin_ia32_cvtps2pd256(f); }
__attribute__((target("avx2"))) inline floats4 narrow_avx2(doubles4 d) { return __builtin_ia32_cvtpd2ps256(d); }
#endif
template <int V> [[gnu::always_inline]] inline doubles4 widen(floats4 f) {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
    if constexpr (V == 4) return widen_avx2(f);
#endif
    return __builtin_convertvector(f, doubles4);
}
template <int V> [[gnu::always_inline]] inline floats4 narrow(doubles4 d) {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
    if constexpr (V == 4) return narrow_avx2(d);
#endif
    return __builtin_convertvector(d, floats4);
}

// Whether any or all lanes of a comparison hold: on x86 from the lanes' sign
// bits in one instruction, which keeps the mask out of memory.
[[gnu::always_inline]] inline bool any(ints4 m) {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_movmskps((floats4)m) != 0;
#else
    return (m[0] | m[1]) | (m[2] | m[3]);
#endif
}
[[gnu::always_inline]] inline bool all(ints4 m) {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_movmskps((floats4)m) == 0xf;
#else
    return (m[0] & m[1]) & (m[2] & m[3]);
#endif
}
[[gnu::always_inline]] inline bool any(longs4 m) {
#if defined(__x86_64__) || defined(__i386__)
    const longs2 halves = __builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3);
    return __builtin_ia32_movmskpd((doubles2)halves) != 0;
#else
    return (m[0] | m[1]) | (m[2] | m[3]);
#endif
}
#if defined(__x86_64__) || defined(__i386__)
// In the AVX2 routines, four 64-bit lanes in one instruction.
__attribute__((target("avx2"))) inline bool any_avx2(const longs4 &m) {
    return __builtin_ia32_movmskpd256((doubles4)m) != 0;
}
#endif
template <int V> [[gnu::always_inline]] inline bool any(longs4 m) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (V == 4) return any_avx2(m);
#endif
    return any(m);
}
#if defined(__x86_64__) || defined(__i386__)
// Only the AVX2 routines use eight lanes; they inline these.
__attribute__((target("avx2"))) inline bool any(const ints8 &m) { return __builtin_ia32_movmskps256((floats8)m) != 0; }
__attribute__((target("avx2"))) inline bool all(const ints8 &m) { return __builtin_ia32_movmskps256((floats8)m) == 0xff; }
#else
inline bool any(const ints8 &m) { return any(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7)); }
inline bool all(const ints8 &m) { return all(__builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7)); }
#endif

// Quarter q of a group, and a group from its quarters.
[[gnu::always_inline]] inline floats4 quarter(floats4 f, int) { return f; }
[[gnu::always_inline]] inline floats4 quarter(floats8 f, int q) {
    return q == 0 ? __builtin_shufflevector(f, f, 0, 1, 2, 3) : __builtin_shufflevector(f, f, 4, 5, 6, 7);
}
template <class F> [[gnu::always_inline]] inline F join(const floats4 *parts) {
    if constexpr (sizeof(F) == sizeof(floats4))
        return parts[0];
    else
        return __builtin_shufflevector(parts[0], parts[1], 0, 1, 2, 3, 4, 5, 6, 7);
}

// A group of samples from a buffer or to it, at any alignment. (A memcpy
// into a vector variable makes GCC take a detour through the stack.)
template <class F> [[gnu::always_inline]] inline F load(const t_sample *p) {
    typedef float unaligned __attribute__((vector_size(sizeof(F)), aligned(alignof(float)), may_alias));
    return *(const unaligned *)p;
}
template <class F> [[gnu::always_inline]] inline void store(t_sample *p, F v) {
    typedef float unaligned __attribute__((vector_size(sizeof(F)), aligned(alignof(float)), may_alias));
    *(unaligned *)p = v;
}

// op applied to each lane widened to double, quarter by quarter, and the
// result rounded back to float.
template <int V, class F, class Op> [[gnu::always_inline]] inline F in_double(F f, Op op) {
    floats4 parts[sizeof(F) / sizeof(floats4)];
    for (int q = 0; q < (int)(sizeof(F) / sizeof(floats4)); ++q) parts[q] = narrow<V>(op(widen<V>(quarter(f, q))));
    return join<F>(parts);
}

// Lane by lane, a where the mask is set, else b.
template <class F> [[gnu::always_inline]] inline F select(typename Group<sizeof(F) / sizeof(float)>::ints m, F a, F b) {
    typedef typename Group<sizeof(F) / sizeof(float)>::ints I;
    return (F)((m & (I)a) | (~m & (I)b));
}

// ---------------------------------------------------------------- fast sine and cosine

// sin32 and cos32 of several angles at once, with the very same results: a
// sine and cosine in double, accurate to a few double ulps, then rounded to
// float. Both rounded results equal libm's rounded ones unless the double
// lies within `window` double ulps of a point halfway between two floats
// (far more than its error); those lanes, and angles beyond the range of the
// argument reduction, are computed again by libm. So every result is libm's,
// bit for bit, and libm runs for about one angle in 8000.
//
// Reduction: r = x - q·π/2 with π/2 in three parts, the first two short
// enough that q times them is exact for |q| < 2^20. Then the minimax
// polynomials of fdlibm's kernels on |r| <= π/4 (error below 2^-58).
//
// sincos_lanes gives the doubles of L lanes and the lanes to redo; sincos_4
// those of four angles, and sincos32_4 their final floats, libm's in the
// lanes to redo. Signal-steered groups use sincos_4 and, where a lane is to
// be redone, go sample by sample instead (trig_group).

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
    auto select = [](I mask, D a, D b) { return (D)((mask & (I)a) | (~mask & (I)b)); };
    const I odd = (I)(U{} - (m & 1));
    const D s0 = select(odd, cr, sr), c0 = select(odd, sr, cr);
    s = (D)((I)s0 ^ (I)(m >> 1 << 63));
    c = (D)((I)c0 ^ (I)((m + 1) >> 1 << 63));
    // Lanes to hand to libm: out of range, a reduced angle so small that its
    // relative error could matter (`untrusted`; r is 0 only for x = ±0, and
    // exact then), or a result too close to a rounding boundary of float.
    const D abs_r = (D)((I)r & ~sign);
    untrusted = out_of_range | ((abs_r < 0x1p-30) & (abs_r > 0.0));
    redo = untrusted | near_halfway(s) | near_halfway(c);
}

// Four angles in pieces of V lanes: V = 4 in the AVX2 routines, 2 elsewhere
// (SSE2 or NEON; wider than the registers, GCC splits vector comparisons
// into scalar code).
template <int V>
[[gnu::always_inline]] inline void sincos_4(doubles4 x, doubles4 &s, doubles4 &c, longs4 &untrusted, longs4 &redo) {
    if constexpr (V == 4) {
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
// floats are not libm's, and the caller does not use them.
template <int V>
[[gnu::always_inline]] inline void sincos32_4(doubles4 x, floats4 &s_out, floats4 &c_out, longs4 &inexact) {
    doubles4 s, c;
    longs4 untrusted, redo;
    sincos_4<V>(x, s, c, untrusted, redo);
    inexact |= redo;
    s_out = narrow<V>(s), c_out = narrow<V>(c);
}

// ---------------------------------------------------------------- panning

// The directions of a group, and the sines and cosines it needs: of el, and
// of k·az for k = 1 .. N.
template <int G> struct Directions {
    typename Group<G>::floats az, el;
};
template <int N, int G> struct Trig {
    typename Group<G>::floats ce, se, c[N], s[N];
};

// The harmonics of four azimuths: the first by the vector routine, the
// higher ones from it by the angle-sum formulas, in double, all rounded to
// float. s1 and c1 are within 2 double ulps; then s2 is within 9 ulps,
// c2 = (c1 - s1)(c1 + s1) within 2^-49.2 and s3, c3 within 2^-48.1
// (absolute). Relative to a small result these grow, so a harmonic with a
// lane below 2^-8 (c2) or 2^-7 (s3, c3) in size comes from the vector
// routine instead (k·az is exact for k up to 3). Otherwise every error is
// below window / 4. Lanes whose floats may not be libm's (untrusted or near
// a rounding boundary) are added to `inexact`; their floats are not used.
template <int N, int V>
[[gnu::always_inline]] inline void harmonics_4(doubles4 az, floats4 *s, floats4 *c, longs4 &inexact) {
    doubles4 s1, c1;
    longs4 untrusted, redo;
    sincos_4<V>(az, s1, c1, untrusted, redo);
    inexact |= redo;
    s[0] = narrow<V>(s1), c[0] = narrow<V>(c1);
    if constexpr (N >= 2) {
        auto small = [](doubles4 v, double limit) { return (v < limit) & (v > -limit); };
        const doubles4 s2 = (s1 * c1) * 2.0, c2 = (c1 - s1) * (c1 + s1);
        inexact |= near_halfway(s2) | near_halfway(c2);
        if (any<V>(small(c2, 0x1p-8))) [[unlikely]]
            sincos32_4<V>(2 * az, s[1], c[1], inexact);
        else
            s[1] = narrow<V>(s2), c[1] = narrow<V>(c2);
        if constexpr (N == 3) {
            const doubles4 s3 = s2 * c1 + c2 * s1, c3 = c2 * c1 - s2 * s1;
            inexact |= near_halfway(s3) | near_halfway(c3);
            if (any<V>(small(s3, 0x1p-7) | small(c3, 0x1p-7))) [[unlikely]]
                sincos32_4<V>(3 * az, s[2], c[2], inexact);
            else
                s[2] = narrow<V>(s3), c[2] = narrow<V>(c3);
        }
    }
}

// All the sines and cosines of a group, or false where a lane's floats may
// not be libm's: then the group takes the per-sample path, which calls libm
// (about one group in a thousand at order 1). When no lane has an elevation
// (el is 0, as for every horizontal source), cos(el) is 1 and sin(el) is el,
// as libm gives them.
template <int N, int V, int G>
[[gnu::always_inline]] inline bool trig_group(Directions<G> d, Trig<N, G> &t, bool &horizontal) {
    typedef typename Group<G>::floats F;
    constexpr int Q = G / 4;
    longs4 inexact = {};
    horizontal = all(d.el == 0.f);
    if (horizontal) {
        t.ce = F{} + 1.f;
        t.se = d.el;
    } else {
        floats4 s[Q], c[Q];
        for (int q = 0; q < Q; ++q) sincos32_4<V>(widen<V>(quarter(d.el, q)), s[q], c[q], inexact);
        t.se = join<F>(s);
        t.ce = join<F>(c);
    }
    floats4 s[Q][N], c[Q][N];
    for (int q = 0; q < Q; ++q) harmonics_4<N, V>(widen<V>(quarter(d.az, q)), s[q], c[q], inexact);
    for (int k = 0; k < N; ++k) {
        floats4 sk[Q], ck[Q];
        for (int q = 0; q < Q; ++q) sk[q] = s[q][k], ck[q] = c[q][k];
        t.s[k] = join<F>(sk);
        t.c[k] = join<F>(ck);
    }
    return !any<V>(inexact);
}

// The same for one direction in every lane, from one call of the vector
// routine on the angles el, az, 2·az, 3·az side by side.
template <int N, int V, int G> [[gnu::always_inline]] inline Trig<N, G> trig_once(Direction d) {
    typedef typename Group<G>::floats F;
    const double az = d.az;
    floats4 s, c;
    sincos32_4<V>(doubles4{(double)d.el, az, 2 * az, 3 * az}, s, c);
    Trig<N, G> t;
    t.ce = F{} + c[0];
    t.se = F{} + s[0];
    for (int k = 1; k <= N; ++k) t.c[k - 1] = F{} + c[k], t.s[k - 1] = F{} + s[k];
    return t;
}

// Encodes a group of samples from its sines and cosines, exactly as encode()
// does one sample: the products in float, left to right, into y[channel].
// Where the sines and cosines are finite no product has two NaN operands, so
// the lanes cannot differ from encode() whatever operand order the compiler
// gives each multiplication.
//
// `horizontal` says that cos(el) is 1 in every lane (el = 0): the products by
// it are then left out, since each would give back its operand, bit for bit:
// a number times 1 is itself, signed zeros and infinities included, and the
// only NaN it can meet is the quiet NaN of the product before, which a
// multiplication by 1 passes on with its payload.
template <int N, int V, bool horizontal = false, class F, int G = sizeof(F) / sizeof(float)>
[[gnu::always_inline]] inline void encode_group(F S, const Trig<N, G> &t, F *y) {
    y[0] = in_double<V>(S, [](doubles4 s) { return s * w_weight; });
    for (int k = 1; k <= N; ++k) {
        F c = t.c[k - 1] * S, s = t.s[k - 1] * S;
        for (int j = 0; j < k && !horizontal; ++j) {
            c *= t.ce;
            s *= t.ce;
        }
        y[2 * k - 1] = c;
        y[2 * k] = s;
    }
    if constexpr (N == 1) y[3] = t.se * S;
}

inline bool finite(float f) { return f - f == 0.f; }

// The steering rule for a group, as steer() applies it sample by sample:
// each lane's previous angles are those of the lane before it. `by_message`
// tells that no steering signal moved in the group; `vector` that no angle
// was infinite or NaN. A group with such an angle goes through steer()
// itself, which replaces a NaN lane by lane.
template <int G> struct Steered {
    Directions<G> d;
    bool by_message, vector;
};

template <int V, class F, int G = sizeof(F) / sizeof(float)>
[[gnu::always_inline]] inline Steered<G> steer_group(t_ovelpan_tilde *x, F a, F e, Direction msg) {
    const F A = in_double<V>(a + a, azimuth_radians<doubles4>);
    const F E = in_double<V>(e, elevation_radians<doubles4>);
    Steered<G> r;
    if (any(((A - A) != 0.f) | ((E - E) != 0.f))) [[unlikely]] {
        for (int l = 0; l < G; ++l) {
            const Direction dl = steer(x, a[l], e[l]);
            r.d.az[l] = dl.az;
            r.d.el[l] = dl.el;
        }
        r.by_message = r.vector = false;
        return r;
    }
    F prev_A, prev_E;
    if constexpr (G == 4) {
        prev_A = __builtin_shufflevector(A, F{} + x->prev_az_sig, 4, 0, 1, 2);
        prev_E = __builtin_shufflevector(E, F{} + x->prev_el_sig, 4, 0, 1, 2);
    } else {
        prev_A = __builtin_shufflevector(A, F{} + x->prev_az_sig, 8, 0, 1, 2, 3, 4, 5, 6);
        prev_E = __builtin_shufflevector(E, F{} + x->prev_el_sig, 8, 0, 1, 2, 3, 4, 5, 6);
    }
    const auto az_moved = A != prev_A, el_moved = E != prev_E;
    r.d.az = select(az_moved | el_moved, A, F{} + msg.az);
    r.d.el = select(el_moved, E, select(az_moved, F{}, F{} + msg.el));
    r.by_message = !any(az_moved | el_moved);
    r.vector = true;
    x->prev_az_sig = A[G - 1];
    x->prev_el_sig = E[G - 1];
    return r;
}

// Whether both steering signals stand still over [from, n), every sample
// equal to the one before it (which NaN never is), so that the steering rule
// gives the message direction there.
// Past the first group, which returns early for moving signals, the tests
// are gathered and made once, and the last group overlaps the one before it
// instead of going sample by sample.
template <class F, int G = sizeof(F) / sizeof(float)>
[[gnu::always_inline]] inline bool still(const t_sample *a, const t_sample *e, int from, int n) {
    auto moved = [&](int j) { return (load<F>(a + j) != load<F>(a + j - 1)) | (load<F>(e + j) != load<F>(e + j - 1)); };
    if (n - from < G) {
        for (int j = from; j < n; ++j)
            if (a[j] != a[j - 1] || e[j] != e[j - 1]) return false;
        return true;
    }
    if (any(moved(from))) return false;
    decltype(moved(from)) any_moved = {};
    int j = from + G;
    for (; j + G <= n; j += G) any_moved |= moved(j);
    if (j < n) any_moved |= moved(n - G);
    return !any(any_moved);
}

// Argument vector: w[1] record, w[2] input, w[3] azimuth signal, w[4]
// elevation signal, w[5 .. C+4] outlets, w[C+5] block length.
//
// The block goes by groups of G samples: a group's inputs are all read and
// steered, then its outputs computed and written, so buffers may be shared.
// The sines and cosines come from the vector routines, which give libm's
// results bit for bit. Messages arrive between blocks, so a group steered
// by messages throughout takes the message direction's, computed once per
// block; so does the whole block when the steering signals stand still and
// their first angles are those of the record (the common case of
// unconnected steering inlets), or all groups after the first when they
// stand still from there on. A group with an
// infinite or NaN angle is encoded sample by sample by encode(), so that NaN
// results come out exactly as there; so is a group with a sine or cosine
// that the vector routine cannot vouch for, and the last, partial group of
// a block.
template <int N, int V, int G> [[gnu::always_inline]] inline t_int *pan(t_int *w) {
    typedef typename Group<G>::floats F;
    constexpr int C = channels<N>;
    auto *x = (t_ovelpan_tilde *)w[1];
    const t_sample *in = (t_sample *)w[2], *az = (t_sample *)w[3], *el = (t_sample *)w[4];
    t_sample *out[C];
    for (int c = 0; c < C; ++c) out[c] = (t_sample *)w[5 + c];
    const int n = (int)w[C + 5];
    const Direction msg = {(float)x->az_rad, x->el_value != 0 ? (float)x->el_rad : 0.f};
    const bool msg_finite = finite(msg.az) && finite(msg.el);
    const Trig<N, G> msg_trig = trig_once<N, V, G>(msg);
    // When the steering signals stand still over the block and their first
    // angles equal the last ones (which a NaN angle never does), every group
    // is steered by messages; when they stand still from the second group
    // on, every later group is. Read before anything is written: an outlet
    // may share a steering buffer.
    const int groups_end = n - n % G;
    const bool held_all = msg_finite && n >= G && azimuth_angle(az[0]) == x->prev_az_sig &&
                          elevation_angle(el[0]) == x->prev_el_sig && still<F>(az, el, 1, n);
    const bool held_rest = held_all || (msg_finite && n >= 2 * G && still<F>(az, el, G, n));
    const int steered_end = held_all ? 0 : held_rest ? G : groups_end;
    const float held_A = held_rest ? azimuth_angle(az[groups_end - 1]) : 0.f;
    const float held_E = held_rest ? elevation_angle(el[groups_end - 1]) : 0.f;
    // The steered groups go a chunk at a time, in three passes: steering,
    // then the sines and cosines, then encoding. The groups' sines and
    // cosines are independent of each other, so the processor overlaps the
    // long chains of several groups, which it cannot across the steering
    // rule and the stores of a whole group. The chunk's steering inputs are
    // all read before any output is written.
    constexpr int chunk_groups = 64 / G; // 64 samples
    enum Kind : unsigned char { by_message, by_vector, by_vector_horizontal, by_sample };
    int k = 0;
    while (k < steered_end) {
        const int groups = std::min(chunk_groups, (steered_end - k) / G);
        F d_az[chunk_groups], d_el[chunk_groups]; // not Directions: GCC copies those through integer registers
        Kind kind[chunk_groups];
        for (int g = 0; g < groups; ++g) {
            const int j = k + g * G;
            const Steered<G> st = steer_group<V>(x, load<F>(az + j), load<F>(el + j), msg);
            d_az[g] = st.d.az;
            d_el[g] = st.d.el;
            kind[g] = !(st.vector && msg_finite) ? by_sample : st.by_message ? by_message : by_vector;
        }
        Trig<N, G> t[chunk_groups];
        for (int g = 0; g < groups; ++g) {
            bool horizontal;
            if (kind[g] == by_vector)
                kind[g] = !trig_group<N, V, G>({d_az[g], d_el[g]}, t[g], horizontal) ? by_sample
                          : horizontal                                               ? by_vector_horizontal
                                                                                     : by_vector;
        }
        for (int g = 0; g < groups; ++g, k += G) {
            const F S = load<F>(in + k);
            if (kind[g] != by_sample) {
                F y[C];
                if (kind[g] == by_vector_horizontal)
                    encode_group<N, V, true>(S, t[g], y);
                else
                    encode_group<N, V>(S, kind[g] == by_message ? msg_trig : t[g], y);
                for (int c = 0; c < C; ++c) store(out[c] + k, y[c]);
            } else { // the group's inputs are all read: S, and the angles in pass 1
                for (int l = 0; l < G; ++l) {
                    float y[C];
                    encode<N>(S[l], {d_az[g][l], d_el[g][l]}, y);
                    for (int c = 0; c < C; ++c) out[c][k + l] = y[c];
                }
            }
        }
    }
    // cos(el) of a horizontal message direction is cos(0) = 1.
    if (msg.el == 0.f)
        for (; k < groups_end; k += G) {
            F y[C];
            encode_group<N, V, true>(load<F>(in + k), msg_trig, y);
            for (int c = 0; c < C; ++c) store(out[c] + k, y[c]);
        }
    for (; k < groups_end; k += G) {
        F y[C];
        encode_group<N, V>(load<F>(in + k), msg_trig, y);
        for (int c = 0; c < C; ++c) store(out[c] + k, y[c]);
    }
    if (held_rest) {
        x->prev_az_sig = held_A;
        x->prev_el_sig = held_E;
    }
    for (; k < n; ++k) {
        const float S = in[k], a = az[k], e = el[k];
        float y[C];
        encode<N>(S, steer(x, a, e), y);
        for (int c = 0; c < C; ++c) out[c][k] = y[c];
    }
    return w + C + 6;
}

// Each order's routine in two builds of the same code: for any CPU, and for
// CPUs with AVX2, chosen by the dsp method. AVX2 alone, not FMA: contracting a
// product and a sum into one rounding would change the results.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(OVEL_SCALAR_ONLY)
#define OVEL_AVX2 1
#define OVEL_AVX2_OF(order) ovelpan_tilde_order##order##_avx2
#define OVEL_ROUTINE(order)                                                                  \
    t_int *ovelpan_tilde_order##order(t_int *w) { return pan<order, 2, 4>(w); }                 \
    __attribute__((target("avx2"))) t_int *ovelpan_tilde_order##order##_avx2(t_int *w) { \
        return pan<order, 4, 8>(w);                                                           \
    }
#else
#define OVEL_AVX2 0
#define OVEL_AVX2_OF(order) ovelpan_tilde_order##order
#define OVEL_ROUTINE(order) \
    t_int *ovelpan_tilde_order##order(t_int *w) { return pan<order, 2, 4>(w); }
#endif
OVEL_ROUTINE(1)
OVEL_ROUTINE(2)
OVEL_ROUTINE(3)
#undef OVEL_ROUTINE

// The AVX2 build of a routine when this CPU has AVX2, else the other one.
// Decided when the chain is built, so that no routine decides per block.
t_perfroutine pick(t_perfroutine any, [[maybe_unused]] t_perfroutine avx2) {
#if OVEL_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return avx2;
#endif
    return any;
}

// ---------------------------------------------------------------- orders

struct Order {
    int outlets;
    void (*add_perform)(t_ovelpan_tilde *, t_signal **);
};

// Registers the order's routine with its argument vector: the record, the
// three inlet buffers, the outlet buffers, the block length of the main inlet.
template <int N, t_perfroutine any, t_perfroutine avx2>
void add_perform(t_ovelpan_tilde *x, t_signal **sp) {
    [&]<std::size_t... s>(std::index_sequence<s...>) {
        dsp_add(pick(any, avx2), 3 + channels<N> + 2, (t_int)x, (t_int)sp[s]->s_vec...,
                (t_int)sp[0]->s_n);
    }(std::make_index_sequence<3 + channels<N>>());
}

template <int N, t_perfroutine any, t_perfroutine avx2> constexpr Order row() {
    return {channels<N>, add_perform<N, any, avx2>};
}

constexpr Order order1 = row<1, ovelpan_tilde_order1, OVEL_AVX2_OF(1)>();
constexpr Order order2 = row<2, ovelpan_tilde_order2, OVEL_AVX2_OF(2)>();
constexpr Order order3 = row<3, ovelpan_tilde_order3, OVEL_AVX2_OF(3)>();
#undef OVEL_AVX2_OF

// Orders 2 and 3 are themselves; every other value is first order.
const Order &order_of(int32_t order) {
    return order == 3 ? order3 : order == 2 ? order2 : order1;
}

// Truncation toward zero; NaN gives 0 and values beyond int32 saturate, since
// converting them to an integer is undefined. Both give a first-order panner.
int32_t truncate_order(t_float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f < -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

// ---------------------------------------------------------------- class

void *ovelpan_tilde_new(t_floatarg f) {
    auto *x = (t_ovelpan_tilde *)pd_new(ovelpan_tilde_class);
    x->order = truncate_order(f);
    inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal); // azimuth
    inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal); // elevation
    for (int o = 0; o < order_of(x->order).outlets; ++o)
        outlet_new(&x->header, gensym("signal"));
    return x;
}

// Message angles are converted once, here; a NaN argument changes nothing.
void ovelpan_tilde_az(t_ovelpan_tilde *x, t_floatarg a) {
    if (std::isnan(a)) return;
    x->az_rad = azimuth_radians((double)(a + a));
}

void ovelpan_tilde_el(t_ovelpan_tilde *x, t_floatarg e) {
    if (std::isnan(e)) return;
    x->el_value = e;
    x->el_rad = elevation_radians((double)e);
}

void ovelpan_tilde_dsp(t_ovelpan_tilde *x, t_signal **sp) {
    order_of(x->order).add_perform(x, sp);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void ovelpan_tilde_setup(void) {
    ovelpan_tilde_class = class_new(gensym("ovelpan~"), (t_newmethod)ovelpan_tilde_new, 0,
                                    sizeof(t_ovelpan_tilde), 0, A_DEFFLOAT, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ovelpan_tilde_class, (t_method)ovelpan_tilde_dsp, gensym("dsp"), A_CANT,
                    A_NULL);
    class_addmethod(ovelpan_tilde_class, (t_method)ovelpan_tilde_az, gensym("az"), A_DEFFLOAT,
                    A_NULL);
    class_addmethod(ovelpan_tilde_class, (t_method)ovelpan_tilde_el, gensym("el"), A_DEFFLOAT,
                    A_NULL);
    class_domainsignalin(ovelpan_tilde_class, offsetof(t_ovelpan_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
