// ovelpan~: places a mono signal at a direction and encodes it as an Ambisonic
// channel set (Furse-Malham order and weighting): first order W X Y Z, second-
// order horizontal W X Y U V, or third-order horizontal W X Y U V P Q.
//
// The direction comes, sample by sample, either from the "az" and "el"
// messages or from the two steering signals: a steering signal takes over on
// each sample on which it differs from its own previous sample, and the
// message angles steer every sample on which neither signal moved.

#include <m_pd.h>

#include "../common/dispatch.h"
#include "../common/lanes.h"
#include "../common/multichannel.h"
#include "../common/order.h"
#include "../common/sincos.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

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
    Multichannel mc; // with -m: the channel set out of one outlet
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

// The directions of a group.
template <int G> struct Directions {
    typename Group<G>::floats az, el;
};

// x - x is 0 for a finite x, NaN for an infinity or a NaN.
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
// gives the message direction there. Equality being transitive, that is
// every sample equal to the one before `from`: one load per signal and group.
// Past the first group, which returns early for moving signals, the tests
// are gathered and made once, and the last group overlaps the one before it
// instead of going sample by sample.
template <class F, int G = sizeof(F) / sizeof(float)>
[[gnu::always_inline]] inline bool still(const t_sample *a, const t_sample *e, int from, int n) {
    const float a0 = a[from - 1], e0 = e[from - 1];
    if (n - from < G) {
        for (int j = from; j < n; ++j)
            if (a[j] != a0 || e[j] != e0) return false;
        return true;
    }
    auto moved = [&, va = F{} + a0, ve = F{} + e0](int j) { return (load<F>(a + j) != va) | (load<F>(e + j) != ve); };
    if (any(moved(from))) return false;
    decltype(moved(from)) any_moved = {};
    int j = from + G;
    for (; j + G <= n; j += G) any_moved |= moved(j);
    if (j < n) any_moved |= moved(n - G);
    return !any(any_moved);
}

// ---------------------------------------------------------------- encoding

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

// The sines and cosines a group needs: of el, and of k·az for k = 1 .. N.
template <int N, int G> struct Trig {
    typename Group<G>::floats ce, se, c[N], s[N];
};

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
    if constexpr (V == 8) { // the whole group in one piece of eight doubles
        longs8 inexact8 = {};
        if (horizontal)
            t.ce = F{} + 1.f, t.se = d.el;
        else
            sincos32_4<V>(widen<V>(d.el), t.se, t.ce, inexact8);
        harmonics_4<N, V>(widen<V>(d.az), t.s, t.c, inexact8);
        return !any<V>(inexact8);
    }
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

// ---------------------------------------------------------------- block routine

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

// Each order's routine, for any CPU, for AVX2 and for AVX-512
// (common/dispatch.h).
OVEL_ROUTINE3(ovelpan_tilde_order1, (pan<1, 2, 4>(w)), (pan<1, 4, 8>(w)), (pan<1, 8, 8>(w)))
OVEL_ROUTINE3(ovelpan_tilde_order2, (pan<2, 2, 4>(w)), (pan<2, 4, 8>(w)), (pan<2, 8, 8>(w)))
OVEL_ROUTINE3(ovelpan_tilde_order3, (pan<3, 2, 4>(w)), (pan<3, 4, 8>(w)), (pan<3, 8, 8>(w)))

// ---------------------------------------------------------------- class

struct Order {
    int outlets;
    void (*add_perform)(t_ovelpan_tilde *, t_signal **);
};

template <int N, t_perfroutine any, t_perfroutine avx2, t_perfroutine avx512> constexpr Order row() {
    // the three inlets, then the outlets
    return {channels<N>, add_perform<3 + channels<N>, any, avx2, t_ovelpan_tilde, avx512>};
}

#define OVEL_ROW(N, name) row<N, name, OVEL_AVX2_OF(name), OVEL_AVX512_OF(name)>()
constexpr Order order1 = OVEL_ROW(1, ovelpan_tilde_order1);
constexpr Order order2 = OVEL_ROW(2, ovelpan_tilde_order2);
constexpr Order order3 = OVEL_ROW(3, ovelpan_tilde_order3);
#undef OVEL_ROW
#undef OVEL_AVX512_OF
#undef OVEL_AVX2_OF

// Orders 2 and 3 are themselves; every other value is first order.
const Order &order_of(int32_t order) {
    return order == 3 ? order3 : order == 2 ? order2 : order1;
}

void *ovelpan_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    t_float f;
    if (!order_argument("ovelpan~", argc, argv, f) || !multichannel_allowed(m, "ovelpan~")) return nullptr;
    auto *x = (t_ovelpan_tilde *)pd_new(ovelpan_tilde_class);
    x->mc.on = m;
    x->order = truncate_order(f);
    inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal); // azimuth
    inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal); // elevation
    for (int o = 0; o < (m ? 1 : order_of(x->order).outlets); ++o)
        outlet_new(&x->header, gensym("signal"));
    return x;
}

void ovelpan_tilde_free(t_ovelpan_tilde *x) { x->mc.release(); }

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

// The input and the steering signals stay single, with -m as without.
void ovelpan_tilde_dsp(t_ovelpan_tilde *x, t_signal **sp) {
    const Order &o = order_of(x->order);
    Channels ch;
    if (t_signal **s = ch.of(x->mc, x, "ovelpan~", sp, {1, 1, 1}, {o.outlets})) o.add_perform(x, s);
}

} // namespace

extern "C" OVEL_EXPORT void ovelpan_tilde_setup(void) {
    ovelpan_tilde_class = class_new(gensym("ovelpan~"), (t_newmethod)ovelpan_tilde_new,
                                    (t_method)ovelpan_tilde_free, sizeof(t_ovelpan_tilde),
                                    multichannel_class_flags(), A_GIMME, A_NULL);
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
