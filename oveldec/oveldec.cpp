// oveldec~: decodes an Ambisonic channel set (Furse-Malham order and weighting)
// into the loudspeaker feeds of one of seven fixed layouts.
//
// Every outlet sample is a fixed weighted sum of the inlet samples of the same
// index: each inlet sample widened to double, one double product per term, the
// terms added one at a time in ascending inlet order, the sum narrowed to
// float once. The weights live in one table per layout below; a dash in the
// design (no term at all, not a zero weight) is written `_`.

#include <m_pd.h>

#include <limits>
#include <cstddef>
#include <cstring>
#include <utility>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "oveldec~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *oveldec_tilde_class;
const char version[] =
    "[oveldec~] v. 1 (2015) for Pd, by the ovel developers";

struct t_oveldec_tilde {
    t_object header;
    t_float scalar_in;
    t_float layout;
};

// ---------------------------------------------------------------- weights

// A dash: the inlet contributes no term to that outlet.
constexpr double _ = std::numeric_limits<double>::quiet_NaN();
constexpr bool is_term(double w) { return w == w; }

template <int I, int O> struct Matrix {
    static constexpr int inlets = I, outlets = O;
    double w[O][I]; // rows are outlets, columns inlets
};

//         W        X        Y        Z
constexpr Matrix<4, 1> mono = {{
    {  0.707,       _,       _,       _},
}};
constexpr Matrix<4, 2> stereo = {{
    {  0.707,       _,     0.5,       _},  // left
    {  0.707,       _,    -0.5,       _},  // right
}};
constexpr Matrix<4, 4> quad = {{
    { 0.3536,  0.1768,  0.1768,       _},  // 45°, front left
    { 0.3536, -0.1768,  0.1768,       _},  // 135°, back left
    { 0.3536, -0.1768, -0.1768,       _},  // 225°, back right
    { 0.3536,  0.1768, -0.1768,       _},  // 315°, front right
}};
constexpr Matrix<4, 8> cube = {{
    { 0.1768,  0.0722,  0.0722, -0.0722},  // 45°, lower
    { 0.1768,  0.0722,  0.0722,  0.0722},  // 45°, upper
    { 0.1768, -0.0722,  0.0722, -0.0722},  // 135°, lower
    { 0.1768, -0.0722,  0.0722,  0.0722},  // 135°, upper
    { 0.1768, -0.0722, -0.0722, -0.0722},  // 225°, lower
    { 0.1768, -0.0722, -0.0722,  0.0722},  // 225°, upper
    { 0.1768,  0.0722, -0.0722, -0.0722},  // 315°, lower
    { 0.1768,  0.0722, -0.0722,  0.0722},  // 315°, upper
}};

// U and V enter the second- and third-order layouts as ordinary weighted
// terms, like every other channel.
//         W        X        Y        U        V
constexpr Matrix<5, 5> pent = {{
    {  0.405,    0.32,    0.31,   0.085,   0.125},  // front left
    {  0.405,    0.32,   -0.31,   0.085,  -0.125},  // front right
    {  0.085,    0.04,       _,       _,       _},  // centre front
    {  0.635,  -0.335,    0.38,   -0.08,    0.08},  // rear left
    {  0.635,  -0.335,   -0.28,   -0.08,   -0.08},  // rear right
}};
constexpr Matrix<5, 6> hex = {{
    { 0.2357,  0.1987,  0.1147,  0.0321,  0.0556},  // 30°
    { 0.2357,       _,  0.2294, -0.0642,       _},  // 90°, left
    { 0.2357, -0.1987,  0.1147,  0.0321, -0.0556},  // 150°
    { 0.2357, -0.1987, -0.1147,  0.0321,  0.0556},  // 210°
    { 0.2357,       _, -0.2294, -0.0642,       _},  // 270°, right
    { 0.2357,  0.1987, -0.1147,  0.0321, -0.0556},  // 330°
}};
//         W        X        Y        U        V        P        Q
constexpr Matrix<7, 8> oct = {{
    { 0.1768,  0.1732,  0.0718,   0.053,   0.053,  0.0048,  0.0115},  // 22.5°
    { 0.1768,  0.0718,  0.1732,  -0.053,   0.053, -0.0115, -0.0048},  // 67.5°
    { 0.1768, -0.0718,  0.1732,  -0.053,  -0.053,  0.0048, -0.0115},  // 112.5°
    { 0.1768, -0.1732,  0.0718,   0.053,  -0.053, -0.0115,  0.0048},  // 157.5°
    { 0.1768, -0.1732, -0.0718,   0.053,   0.053, -0.0048, -0.0115},  // 202.5°
    { 0.1768, -0.0718, -0.1732,  -0.053,   0.053,  0.0115,  0.0048},  // 247.5°
    { 0.1768,  0.0718, -0.1732,  -0.053,  -0.053, -0.0048,  0.0115},  // 292.5°
    { 0.1768,  0.1732, -0.0718,   0.053,  -0.053,  0.0115, -0.0048},  // 337.5°
}};

// ---------------------------------------------------------------- decoding

// Does any outlet take a term from inlet i? Inlets that none does are not read.
template <const auto &M> constexpr bool is_read(int i) {
    for (int o = 0; o < M.outlets; ++o)
        if (is_term(M.w[o][i])) return true;
    return false;
}

// One outlet's sum: the terms in ascending inlet order, starting from the
// first term itself (starting from 0.0 would turn a sum of -0.0 into +0.0).
template <const auto &M, int o, int i = 0>
inline double outlet_sum(const double *x, double acc = 0.0, bool started = false) {
    if constexpr (i == M.inlets) {
        return acc;
    } else if constexpr (!is_term(M.w[o][i])) {
        return outlet_sum<M, o, i + 1>(x, acc, started);
    } else {
        const double t = x[i] * M.w[o][i];
        return outlet_sum<M, o, i + 1>(x, started ? acc + t : t, true);
    }
}

template <const auto &M, std::size_t... i>
inline void read_sample(t_sample *const *in, int k, double *x, std::index_sequence<i...>) {
    ((is_read<M>(int(i)) ? void(x[i] = in[i][k]) : void()), ...);
}

template <const auto &M, std::size_t... o>
inline void decode_sample(const double *x, double *y, std::index_sequence<o...>) {
    ((y[o] = outlet_sum<M, int(o)>(x)), ...);
}

// Argument vector: w[1] record, w[2 .. I+1] inlets, w[I+2 .. I+O+1] outlets,
// w[I+O+2] block length. Every inlet sample of an index is read before any
// outlet sample of it is written, so outlets may share an inlet's buffer.
template <const auto &M> t_int *decode(t_int *w) {
    constexpr int I = M.inlets, O = M.outlets;
    t_sample *in[I], *out[O];
    for (int i = 0; i < I; ++i) in[i] = (t_sample *)w[2 + i];
    for (int o = 0; o < O; ++o) out[o] = (t_sample *)w[2 + I + o];
    const int n = (int)w[I + O + 2];
    for (int k = 0; k < n; ++k) {
        double x[I] = {}, y[O];
        read_sample<M>(in, k, x, std::make_index_sequence<I>());
        decode_sample<M>(x, y, std::make_index_sequence<O>());
        for (int o = 0; o < O; ++o) out[o][k] = (t_sample)y[o];
    }
    return w + I + O + 3;
}

t_int *oveldec_tilde_mono(t_int *w) { return decode<mono>(w); }
t_int *oveldec_tilde_stereo(t_int *w) { return decode<stereo>(w); }
t_int *oveldec_tilde_quad(t_int *w) { return decode<quad>(w); }
t_int *oveldec_tilde_pent(t_int *w) { return decode<pent>(w); }
t_int *oveldec_tilde_hex(t_int *w) { return decode<hex>(w); }
t_int *oveldec_tilde_oct(t_int *w) { return decode<oct>(w); }
t_int *oveldec_tilde_cube(t_int *w) { return decode<cube>(w); }

// ---------------------------------------------------------------- layouts

struct Layout {
    const char *name;
    int code;
    int inlets, outlets;
    void (*add_perform)(t_oveldec_tilde *, t_signal **);
};

// Registers the layout's routine with its argument vector: the record, the
// inlet buffers, the outlet buffers, the block length of the main inlet.
template <const auto &M, t_perfroutine perform>
void add_perform(t_oveldec_tilde *x, t_signal **sp) {
    [&]<std::size_t... s>(std::index_sequence<s...>) {
        dsp_add(perform, M.inlets + M.outlets + 2, (t_int)x, (t_int)sp[s]->s_vec...,
                (t_int)sp[0]->s_n);
    }(std::make_index_sequence<M.inlets + M.outlets>());
}

template <const auto &M, t_perfroutine perform>
constexpr Layout row(const char *name, int code) {
    return {name, code, M.inlets, M.outlets, add_perform<M, perform>};
}

// The codes are the stored variant, not loudspeaker counts: there is no 3.
constexpr Layout layouts[] = {
    row<mono, oveldec_tilde_mono>("mono", 1),
    row<stereo, oveldec_tilde_stereo>("stereo", 2),
    row<quad, oveldec_tilde_quad>("quad", 4),
    row<pent, oveldec_tilde_pent>("pent", 5),
    row<hex, oveldec_tilde_hex>("hex", 6),
    row<oct, oveldec_tilde_oct>("oct", 7),
    row<cube, oveldec_tilde_cube>("cube", 8),
};

// The row of a name, or "mono" for any other text.
const Layout &layout_by_name(const char *name) {
    for (const Layout &l : layouts)
        if (std::strcmp(name, l.name) == 0) return l;
    return layouts[0];
}

// The row of a stored code; the creation routine stores only these codes.
const Layout &layout_by_code(t_float code) {
    for (const Layout &l : layouts)
        if (code == l.code) return l;
    return layouts[0];
}

// ---------------------------------------------------------------- class

void *oveldec_tilde_new(t_symbol *, int argc, t_atom *argv) {
    auto *x = (t_oveldec_tilde *)pd_new(oveldec_tilde_class);
    char name[1000] = "";
    if (argc > 0) atom_string(argv, name, sizeof name);
    const Layout &l = layout_by_name(name);
    x->layout = (t_float)l.code;
    for (int i = 1; i < l.inlets; ++i)
        inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int o = 0; o < l.outlets; ++o)
        outlet_new(&x->header, gensym("signal"));
    return x;
}

void oveldec_tilde_dsp(t_oveldec_tilde *x, t_signal **sp) {
    layout_by_code(x->layout).add_perform(x, sp);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void oveldec_tilde_setup(void) {
    oveldec_tilde_class = class_new(gensym("oveldec~"), (t_newmethod)oveldec_tilde_new, 0,
                                    sizeof(t_oveldec_tilde), 0, A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(oveldec_tilde_class, (t_method)oveldec_tilde_dsp, gensym("dsp"), A_CANT,
                    A_NULL);
    CLASS_MAINSIGNALIN(oveldec_tilde_class, t_oveldec_tilde, scalar_in);
    post("%s", version);
}
