// Our channel sets (Furse-Malham order and weighting) and AmbiX (ACN order,
// SN3D normalisation), channel for channel: what ovel2ambix~ and ambix2ovel~
// both convert by, and the one routine both run.
//
// AmbiX, as Nachbar, Zotter, Deleflie and Sontacchi define it ("ambiX - a
// suggested Ambisonics format", 2011): channel ACN = n^2 + n + m carries the
// real spherical harmonic of degree n and order m (-n <= m <= n)
//     N(n,|m|) P(n,|m|)(sin el) * (cos(m az) for m >= 0, sin(|m| az) for m < 0)
//     N(n,|m|) = sqrt((2 - [m = 0]) (n - |m|)! / (n + |m|)!)          (SN3D)
// with the associated Legendre function P(n,|m|) taken without the
// Condon-Shortley phase (-1)^m, so that ACN 1 is +sin az cos el.
//
// Our panner's channels carry, for a unit source at (az, el):
//     W 0.707                    ACN 0   (0,0):  1
//     X cos az cos el            ACN 3   (1,1):  cos az cos el
//     Y sin az cos el            ACN 1   (1,-1): sin az cos el
//     Z sin el                   ACN 2   (1,0):  sin el
//     U cos 2az cos^2 el         ACN 8   (2,2):  sqrt(1/12) 3 cos^2 el cos 2az = (sqrt 3 / 2) U
//     V sin 2az cos^2 el         ACN 4   (2,-2): (sqrt 3 / 2) V
//     P cos 3az cos^3 el         ACN 15  (3,3):  sqrt(2/720) 15 cos^3 el cos 3az = sqrt(5/8) P
//     Q sin 3az cos^3 el         ACN 9   (3,-3): sqrt(5/8) Q
// (P(2,2)(x) = 3 (1 - x^2), P(3,3)(x) = 15 (1 - x^2)^(3/2).) Every other
// ACN channel of an order-2 or order-3 set has no counterpart in our
// horizontal sets, nor Z at orders 2 and 3.
//
// Each converted sample is one input sample times one constant: widened to
// double, one double product, narrowed to float once. The constants below are
// the doubles nearest the exact values, and for each of them but 0.707 the
// result is the exact product rounded once to float (the double product never
// lands on a float's rounding boundary: checked over every float of a
// binade); 0.707 is the panner's own weight of W, applied as the panner
// applies it, so a W made from an AmbiX set is the panner's W to the bit.
// Factor 1 is a copy, and a channel with no counterpart the constant +0.0
// (not 0 times an input, which would give -0.0 and let NaN through).
#pragma once

#include <m_pd.h>

#include "direction.h"
#include "dispatch.h"
#include "lanes.h"
#include "order.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

enum Channel { W, X, Y, Z, U, V, P, Q };

struct Counterpart {
    int acn;
    double to_ambix, to_ovel; // ours times to_ambix is AmbiX; AmbiX times to_ovel is ours
};

constexpr Counterpart counterparts[] = {
    /* W */ {0, 1.414427157001414427157, 0.707},         // 1 / 0.707, 0.707
    /* X */ {3, 1.0, 1.0},
    /* Y */ {1, 1.0, 1.0},
    /* Z */ {2, 1.0, 1.0},
    /* U */ {8, 0.8660254037844386467637, 1.154700538379251529018},  // sqrt(3) / 2, 2 / sqrt(3)
    /* V */ {4, 0.8660254037844386467637, 1.154700538379251529018},
    /* P */ {15, 0.7905694150420948329997, 1.264911064067351732800}, // sqrt(5/8), sqrt(8/5)
    /* Q */ {9, 0.7905694150420948329997, 1.264911064067351732800},
};

// Our set of each order, in outlet order of [ovelpan~ N].
constexpr Channel order1_set[] = {W, X, Y, Z};
constexpr Channel order2_set[] = {W, X, Y, U, V};
constexpr Channel order3_set[] = {W, X, Y, U, V, P, Q};
template <int N> constexpr int ours = N == 1 ? 4 : N == 2 ? 5 : 7;
template <int N> constexpr int acns = (N + 1) * (N + 1);
template <int N> constexpr const Channel *set = N == 1 ? order1_set : N == 2 ? order2_set : order3_set;

// Outlet o = inlet from[o] times k[o]; from[o] < 0: the constant +0.0.
template <int I, int O> struct Map {
    static constexpr int inlets = I, outlets = O;
    int from[O];
    double k[O];
};

template <int N> constexpr Map<ours<N>, acns<N>> to_ambix() {
    Map<ours<N>, acns<N>> m{};
    for (int o = 0; o < acns<N>; ++o) m.from[o] = -1;
    for (int i = 0; i < ours<N>; ++i) {
        const Counterpart &c = counterparts[set<N>[i]];
        m.from[c.acn] = i;
        m.k[c.acn] = c.to_ambix;
    }
    return m;
}

template <int N> constexpr Map<acns<N>, ours<N>> to_ovel() {
    Map<acns<N>, ours<N>> m{};
    for (int o = 0; o < ours<N>; ++o) {
        const Counterpart &c = counterparts[set<N>[o]];
        m.from[o] = c.acn;
        m.k[o] = c.to_ovel;
    }
    return m;
}

// The order of a creation argument, as the panner reads its own: truncated
// toward zero, and anything but 2 or 3 (NaN, infinities and huge values
// included) is 1.
inline int32_t order_of_argument(t_float f) {
    const int32_t t = truncate_order(f);
    return t == 2 || t == 3 ? t : 1;
}

// ---------------------------------------------------------------- converting

template <const auto &M> constexpr bool is_read(int i) {
    for (int o = 0; o < M.outlets; ++o)
        if (M.from[o] == i) return true;
    return false;
}

// Outlet o of a sample or of a group of four, from the inlets x.
template <const auto &M, int o, int V> [[gnu::always_inline]] inline floats4 outlet(const floats4 *x) {
    if constexpr (M.from[o] < 0)
        return floats4{};
    else if constexpr (M.k[o] == 1.0)
        return x[M.from[o]];
    else
        return narrow<V>(widen<V>(x[M.from[o]]) * M.k[o]);
}
template <const auto &M, int o> [[gnu::always_inline]] inline t_sample outlet(const t_sample *x) {
    if constexpr (M.from[o] < 0)
        return 0.0f;
    else if constexpr (M.k[o] == 1.0)
        return x[M.from[o]];
    else
        return (t_sample)((double)x[M.from[o]] * M.k[o]);
}

// Samples k .. k + 3, then sample k alone: each inlet sample of the group
// (of the sample) is read before any outlet is written, so an outlet may
// share an inlet's buffer.
template <const auto &M, int V, std::size_t... i, std::size_t... o>
[[gnu::always_inline]] inline void convert_group(t_sample *const *in, t_sample *const *out, int k,
                                                 std::index_sequence<i...>, std::index_sequence<o...>) {
    const floats4 x[M.inlets] = {(is_read<M>(int(i)) ? load<floats4>(in[i] + k) : floats4{})...};
    const floats4 y[M.outlets] = {outlet<M, int(o), V>(x)...};
    (store(out[o] + k, y[o]), ...);
}
template <const auto &M, std::size_t... i, std::size_t... o>
[[gnu::always_inline]] inline void convert_sample(t_sample *const *in, t_sample *const *out, int k,
                                                  std::index_sequence<i...>, std::index_sequence<o...>) {
    const t_sample x[M.inlets] = {(is_read<M>(int(i)) ? in[i][k] : 0.0f)...};
    const t_sample y[M.outlets] = {outlet<M, int(o)>(x)...};
    ((out[o][k] = y[o]), ...);
}

// Argument vector: w[1] record, w[2 .. I+1] inlets, w[I+2 .. I+O+1] outlets,
// w[I+O+2] block length. By groups of four samples, in either direction
// (common/direction.h), then one by one. V is the widest vector of the build
// (4 in the AVX2 copy), for the conversions.
template <const auto &M, int V> [[gnu::always_inline]] inline t_int *convert(t_int *w) {
    constexpr int I = M.inlets, O = M.outlets;
    constexpr auto is = std::make_index_sequence<I>();
    constexpr auto os = std::make_index_sequence<O>();
    t_sample *in[I], *out[O];
    for (int i = 0; i < I; ++i) in[i] = (t_sample *)w[2 + i];
    for (int o = 0; o < O; ++o) out[o] = (t_sample *)w[2 + I + o];
    const int n = (int)w[I + O + 2], whole = n - n % 4;
    if (n >= 256 && from_the_end<M, is_read<M>>(w))
        for (int k = whole - 4; k >= 0; k -= 4) convert_group<M, V>(in, out, k, is, os);
    else
        for (int k = 0; k < whole; k += 4) convert_group<M, V>(in, out, k, is, os);
    for (int k = whole; k < n; ++k) convert_sample<M>(in, out, k, is, os);
    return w + I + O + 3;
}

// ---------------------------------------------------------------- class

// A converter's order: its inlets and outlets, and the registration of its
// routine. Record is the converter's record.
template <class Record> struct Order {
    int inlets, outlets;
    void (*add_perform)(Record *, t_signal **);
};

template <class Record, const auto &M, t_perfroutine any, t_perfroutine avx2> constexpr Order<Record> row() {
    return {M.inlets, M.outlets, add_perform<M.inlets + M.outlets, any, avx2, Record>};
}

// The signal inlets beyond the main one, and the signal outlets: one per
// channel, or with -m (multichannel) one for all.
template <class Record> void add_signals(t_object *x, const Order<Record> &o, bool multichannel) {
    for (int i = 1; i < (multichannel ? 1 : o.inlets); ++i) inlet_new(x, &x->ob_pd, &s_signal, &s_signal);
    for (int k = 0; k < (multichannel ? 1 : o.outlets); ++k) outlet_new(x, gensym("signal"));
}

} // namespace
