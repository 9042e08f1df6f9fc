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

// Argument vector: w[1] record, w[2] input, w[3] azimuth signal, w[4]
// elevation signal, w[5 .. C+4] outlets, w[C+5] block length. A sample's
// inputs are all read before its outputs are written, so buffers may be shared.
template <int N> t_int *pan(t_int *w) {
    constexpr int C = channels<N>;
    auto *x = (t_ovelpan_tilde *)w[1];
    const t_sample *in = (t_sample *)w[2], *az = (t_sample *)w[3], *el = (t_sample *)w[4];
    t_sample *out[C];
    for (int c = 0; c < C; ++c) out[c] = (t_sample *)w[5 + c];
    const int n = (int)w[C + 5];
    for (int k = 0; k < n; ++k) {
        const float S = in[k], a = az[k], e = el[k];
        float y[C];
        encode<N>(S, steer(x, a, e), y);
        for (int c = 0; c < C; ++c) out[c][k] = y[c];
    }
    return w + C + 6;
}

t_int *ovelpan_tilde_order1(t_int *w) { return pan<1>(w); }
t_int *ovelpan_tilde_order2(t_int *w) { return pan<2>(w); }
t_int *ovelpan_tilde_order3(t_int *w) { return pan<3>(w); }

// ---------------------------------------------------------------- orders

struct Order {
    int outlets;
    void (*add_perform)(t_ovelpan_tilde *, t_signal **);
};

// Registers the order's routine with its argument vector: the record, the
// three inlet buffers, the outlet buffers, the block length of the main inlet.
template <int N, t_perfroutine perform>
void add_perform(t_ovelpan_tilde *x, t_signal **sp) {
    [&]<std::size_t... s>(std::index_sequence<s...>) {
        dsp_add(perform, 3 + channels<N> + 2, (t_int)x, (t_int)sp[s]->s_vec...,
                (t_int)sp[0]->s_n);
    }(std::make_index_sequence<3 + channels<N>>());
}

template <int N, t_perfroutine perform> constexpr Order row() {
    return {channels<N>, add_perform<N, perform>};
}

constexpr Order order1 = row<1, ovelpan_tilde_order1>();
constexpr Order order2 = row<2, ovelpan_tilde_order2>();
constexpr Order order3 = row<3, ovelpan_tilde_order3>();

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
