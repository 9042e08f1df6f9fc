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

// Azimuth in turns, elevation as a fraction of a half turn from straight down.
inline float azimuth_angle(float a) { return (float)((double)(a + a) * pi); }
inline float elevation_angle(float e) { return (float)(((double)e - 0.5) * pi); }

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

// ---------------------------------------------------------------- fast sine and cosine

// Vector types for groups of samples, one lane per sample. GCC's vector types
// keep the code portable: the compiler maps them onto the registers of the
// function's target (two doubles: SSE2 on every x86-64, NEON on ARM64; four:
// AVX2), or onto plain code. Everything that passes them is inlined into its
// routine, so the argument-passing ABI of vector types (GCC's -Wpsabi note)
// never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double doubles2 __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t longs2 __attribute__((vector_size(2 * sizeof(int64_t))));
typedef float floats2 __attribute__((vector_size(2 * sizeof(float))));
typedef double doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef int64_t longs4 __attribute__((vector_size(4 * sizeof(int64_t))));
typedef float floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef int32_t ints4 __attribute__((vector_size(4 * sizeof(int32_t))));
typedef double doubles8 __attribute__((vector_size(8 * sizeof(double))));
typedef int64_t longs8 __attribute__((vector_size(8 * sizeof(int64_t))));
typedef float floats8 __attribute__((vector_size(8 * sizeof(float))));

template <int L> struct Lanes;
template <> struct Lanes<2> {
    typedef doubles2 doubles;
    typedef longs2 longs;
    typedef floats2 floats;
};
template <> struct Lanes<4> {
    typedef doubles4 doubles;
    typedef longs4 longs;
    typedef floats4 floats;
};
template <> struct Lanes<8> {
    typedef doubles8 doubles;
    typedef longs8 longs;
    typedef floats8 floats;
};

// sin32 and cos32 of L angles at once, with the very same results: a sine
// and cosine in double, accurate to a few double ulps, then rounded to float.
// Both rounded results equal libm's rounded ones unless the double lies
// within `window` double ulps of a point halfway between two floats (far
// more than both errors together); those lanes, and angles beyond the range
// of the argument reduction, are computed again by libm. So every result is
// libm's, bit for bit, and libm runs for about one value in 250000.
//
// Reduction: r = x - q·π/2 with π/2 in three parts, the first two short
// enough that q times them is exact for |q| < 2^20. Then the minimax
// polynomials of fdlibm's kernels on |r| <= π/4 (error below 2^-58).
//
// sincos_lanes gives the doubles and the lanes to redo; sincos32_lanes the
// final floats.
template <int L, class D = typename Lanes<L>::doubles, class I = typename Lanes<L>::longs>
[[gnu::always_inline]] inline void sincos_lanes(D x, D &s, D &c, I &redo) {
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    constexpr double pio2_1 = 0x1.921fb544p+0;       // π/2, first 33 bits
    constexpr double pio2_2 = 0x1.0b4611a6p-34;      // the next 33 bits
    constexpr double pio2_3 = 0x1.3198a2e037073p-69; // the rest, rounded
    constexpr double shifter = 0x1.8p52;             // x + shifter - shifter rounds x to an integer
    constexpr double q_limit = 0x1p20;
    const D t = x * two_over_pi;
    const I in_range = (t < q_limit) & (t > -q_limit); // false for NaN and infinities
    const D q = (t + shifter) - shifter;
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
    const D sr = r + (r * z) * ps;            // sin r
    const D cr = (1.0 - 0.5 * z) + z2 * pc;  // cos r
    // Quadrant q mod 4, as j in -2 .. 2: odd quadrants swap sine and cosine,
    // and the signs follow.
    const D j = q - 4.0 * ((q * 0.25 + shifter) - shifter);
    const I odd = (j == 1.0) | (j == -1.0);
    const D s0 = odd ? cr : sr, c0 = odd ? sr : cr;
    const I neg_s = (j == -1.0) | (j == 2.0) | (j == -2.0), neg_c = (j == 1.0) | (j == 2.0) | (j == -2.0);
    s = neg_s ? -s0 : s0;
    c = neg_c ? -c0 : c0;
    const I zero = x == 0.0;
    s = zero ? x : s; // sin(±0) is ±0
    c = zero ? D{} + 1.0 : c;
    // Lanes to hand to libm: out of range, a reduced angle so small that its
    // relative error could matter, or a result too close to a rounding
    // boundary of float. The 29 low bits of a double are those that rounding
    // to float drops; halfway is 2^28.
    constexpr int64_t low_bits = (int64_t(1) << 29) - 1, halfway = int64_t(1) << 28;
    constexpr int64_t window = int64_t(1) << 10; // double ulps
    auto near_halfway = [&](D d) {
        I u;
        std::memcpy(&u, &d, sizeof u);
        const I v = (u & low_bits) - (halfway - window);
        return (v >= 0) & (v < 2 * window);
    };
    const D abs_r = r < 0.0 ? -r : r;
    redo = ~in_range | (~zero & (abs_r < 0x1p-30)) | near_halfway(s) | near_halfway(c);
}

template <int L>
[[gnu::always_inline]] inline void sincos32_lanes(const double *x_in, float *s_out, float *c_out) {
    typedef typename Lanes<L>::doubles D;
    typedef typename Lanes<L>::longs I;
    typedef typename Lanes<L>::floats F;
    D x, s, c;
    I redo;
    std::memcpy(&x, x_in, sizeof x);
    sincos_lanes<L>(x, s, c, redo);
    const F fs = __builtin_convertvector(s, F), fc = __builtin_convertvector(c, F);
    std::memcpy(s_out, &fs, sizeof fs);
    std::memcpy(c_out, &fc, sizeof fc);
    I any = redo;
    for (int l = 1; l < L; ++l) any[0] |= redo[l];
    if (any[0]) [[unlikely]] {
        for (int l = 0; l < L; ++l)
            if (redo[l]) {
                s_out[l] = sin32(x_in[l]);
                c_out[l] = cos32(x_in[l]);
            }
    }
}

// ---------------------------------------------------------------- panning

// Groups of this many samples: the float arithmetic of the encoding works on
// four lanes in both builds.
constexpr int group = 4;

// The sines and cosines a group of samples needs, per lane: row 0 of el,
// row k of k·az for k = 1 .. N, and a spare row that the wider vector
// routine may write past the end.
template <int N> struct Trig {
    float s[N + 2][group], c[N + 2][group];
};

// All of them by the exact vector routine, for the lanes' directions, V
// values at a time (V = 8 in the AVX2 build: two registers side by side keep
// the units busy). When no lane uses an elevation (el is 0), cos(el) is 1
// and sin(el) is el.
template <int N, int V>
[[gnu::always_inline]] inline void trig_lanes(const Direction *d, Trig<N> &t) {
    constexpr int count = (N + 1) * group;
    double x[(N + 2) * group] = {};
    bool flat = true;
    for (int l = 0; l < group; ++l) {
        x[l] = d[l].el;
        flat &= d[l].el == 0.f;
        for (int k = 1; k <= N; ++k) x[k * group + l] = k * (double)d[l].az; // exact for k up to 3
    }
    static_assert(V % group == 0 && V <= 2 * group); // so that the spare row suffices
    const int first = flat ? group : 0;
    for (int i = first; i < count; i += V) sincos32_lanes<V>(x + i, &t.s[0][0] + i, &t.c[0][0] + i);
    if (flat)
        for (int l = 0; l < group; ++l) t.c[0][l] = 1.f, t.s[0][l] = d[l].el;
}

// The same for one direction, by libm, in every lane.
template <int N> Trig<N> trig_once(Direction d) {
    Trig<N> t = {};
    for (int k = 0; k <= N; ++k) {
        const double angle = k == 0 ? (double)d.el : k * (double)d.az;
        const float c = cos32(angle), s = sin32(angle);
        for (int l = 0; l < group; ++l) t.c[k][l] = c, t.s[k][l] = s;
    }
    return t;
}

// Encodes a group of samples from its sines and cosines, exactly as encode()
// does one sample: the products in float, left to right, into y[channel].
// With finite sines and cosines no product has two NaN operands, so the
// lanes cannot differ from encode() whatever order the compiler gives each
// multiplication.
template <int N>
[[gnu::always_inline]] inline void encode_group(floats4 S, const Trig<N> &t, floats4 *y) {
    floats4 ce;
    std::memcpy(&ce, t.c[0], sizeof ce);
    doubles4 W = __builtin_convertvector(S, doubles4) * w_weight;
    y[0] = __builtin_convertvector(W, floats4);
    for (int k = 1; k <= N; ++k) {
        floats4 c, s;
        std::memcpy(&c, t.c[k], sizeof c);
        std::memcpy(&s, t.s[k], sizeof s);
        c *= S;
        s *= S;
        for (int j = 0; j < k; ++j) {
            c *= ce;
            s *= ce;
        }
        y[2 * k - 1] = c;
        y[2 * k] = s;
    }
    if constexpr (N == 1) {
        floats4 se;
        std::memcpy(&se, t.s[0], sizeof se);
        y[3] = se * S;
    }
}

inline bool finite(float f) { return f - f == 0.f; }

// The steering angles of four samples, as azimuth_angle and elevation_angle
// give them one by one.
[[gnu::always_inline]] inline void angles4(floats4 a, floats4 e, floats4 &A, floats4 &E) {
    A = __builtin_convertvector(__builtin_convertvector(a + a, doubles4) * pi, floats4);
    E = __builtin_convertvector((__builtin_convertvector(e, doubles4) - 0.5) * pi, floats4);
}

// Argument vector: w[1] record, w[2] input, w[3] azimuth signal, w[4]
// elevation signal, w[5 .. C+4] outlets, w[C+5] block length.
//
// The block goes by groups of samples: the group's inputs are all read and
// steered, then its outputs computed and written, so buffers may be shared.
// Messages arrive between blocks, so the message direction's sines and
// cosines are computed once per block, by libm; a group in which no steering
// signal moves (every angle equal to the one before it, which also rules out
// NaN) is steered by messages throughout and uses them. Other groups are
// steered sample by sample and get their sines and cosines from
// sincos32_lanes, which gives libm's results too. A group with an infinite
// angle is encoded sample by sample by encode(), so that NaN results come out
// exactly as there; so is the last, partial group of a block.
template <int N, int V> [[gnu::always_inline]] inline t_int *pan(t_int *w) {
    constexpr int C = channels<N>;
    auto *x = (t_ovelpan_tilde *)w[1];
    const t_sample *in = (t_sample *)w[2], *az = (t_sample *)w[3], *el = (t_sample *)w[4];
    t_sample *out[C];
    for (int c = 0; c < C; ++c) out[c] = (t_sample *)w[5 + c];
    const int n = (int)w[C + 5];
    const Direction msg = {(float)x->az_rad, x->el_value != 0 ? (float)x->el_rad : 0.f};
    const bool msg_finite = finite(msg.az) && finite(msg.el);
    const Trig<N> msg_trig = trig_once<N>(msg);
    int k = 0;
    for (; k + group <= n; k += group) {
        floats4 S, a, e, A, E;
        std::memcpy(&S, in + k, sizeof S);
        std::memcpy(&a, az + k, sizeof a);
        std::memcpy(&e, el + k, sizeof e);
        angles4(a, e, A, E);
        const floats4 prev_A = {x->prev_az_sig, A[0], A[1], A[2]}, prev_E = {x->prev_el_sig, E[0], E[1], E[2]};
        const ints4 held = (A == prev_A) & (E == prev_E);
        floats4 y[C];
        if (msg_finite && (held[0] & held[1] & held[2] & held[3])) {
            x->prev_az_sig = A[3];
            x->prev_el_sig = E[3];
            encode_group<N>(S, msg_trig, y);
        } else {
            Direction d[group];
            bool all_finite = true;
            for (int l = 0; l < group; ++l) {
                d[l] = steer(x, a[l], e[l]);
                all_finite &= finite(d[l].az) && finite(d[l].el);
            }
            if (all_finite) {
                Trig<N> t;
                trig_lanes<N, V>(d, t);
                encode_group<N>(S, t, y);
            } else {
                for (int l = 0; l < group; ++l) {
                    float yl[C];
                    encode<N>(S[l], d[l], yl);
                    for (int c = 0; c < C; ++c) y[c][l] = yl[c];
                }
            }
        }
        for (int c = 0; c < C; ++c) std::memcpy(out[c] + k, &y[c], sizeof y[c]);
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
    t_int *ovelpan_tilde_order##order(t_int *w) { return pan<order, 4>(w); }                 \
    __attribute__((target("avx2"))) t_int *ovelpan_tilde_order##order##_avx2(t_int *w) { \
        return pan<order, 8>(w);                                                             \
    }
#else
#define OVEL_AVX2 0
#define OVEL_AVX2_OF(order) ovelpan_tilde_order##order
#define OVEL_ROUTINE(order) \
    t_int *ovelpan_tilde_order##order(t_int *w) { return pan<order, 4>(w); }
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
    x->az_rad = (double)(a + a) * pi;
}

void ovelpan_tilde_el(t_ovelpan_tilde *x, t_floatarg e) {
    if (std::isnan(e)) return;
    x->el_value = e;
    x->el_rad = ((double)e - 0.5) * pi;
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
    CLASS_MAINSIGNALIN(ovelpan_tilde_class, t_ovelpan_tilde, scalar_in);
    post("%s", version);
}
