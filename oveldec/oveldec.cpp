// oveldec~: decodes an Ambisonic channel set (Furse-Malham order and weighting)
// into the loudspeaker feeds of one of seven fixed layouts.
//
// Every outlet sample is a fixed weighted sum of the inlet samples of the same
// index: each inlet sample widened to double, one double product per term, the
// terms added one at a time in ascending inlet order, the sum narrowed to
// float once. The weights live in one table per layout below; a dash in the
// design (no term at all, not a zero weight) is written `_`.

#include <m_pd.h>

#include "../common/direction.h"
#include "../common/dispatch.h"
#include "../common/lanes.h"
#include "../common/multichannel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#if OVEL_X86
#include <immintrin.h>
#endif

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
    Multichannel mc; // with -m: the channel set in one inlet, the feeds out of one outlet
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

// The routines work on groups of four samples, one lane per sample: each lane
// does exactly the scalar arithmetic (the same double products and sums in
// the same order, one narrowing), so the bits do not depend on the grouping.
// Three ways of doing a group: on every x86-64 in two halves of SSE2, in one
// register with AVX2, chosen by the dsp method, and elsewhere (or with
// OVEL_GENERIC_ONLY) with GCC's generic vector types (common/lanes.h), which
// the compiler maps onto as many registers as it takes (two of NEON on
// ARM64) or onto plain code.
constexpr int lanes = 4;

// Does any outlet take a term from inlet i? Inlets that none does are not read.
template <const auto &M> constexpr bool is_read(int i) {
    for (int o = 0; o < M.outlets; ++o)
        if (is_term(M.w[o][i])) return true;
    return false;
}

// How an outlet's terms are added.
//  - plain: no input is infinite or NaN, so no NaN can arise; the compiler
//    may form the terms and sums as it likes, the values are the same.
//  - careful: right for any input, NaN bits included. A NaN sum keeps its own
//    NaN when the next term is NaN too, as the hardware's addition does with
//    its first operand; the compiler may swap an addition's operands, so
//    this is spelled out. The weight is hidden from the compiler, so that it
//    multiplies as written instead of negating a product (which would flip
//    the sign of a NaN).
//  - pinned (SSE2 and AVX on x86): as careful, the addition written as the
//    instruction itself with its operands in order, so no per-lane choice
//    is needed.
enum class Sum { plain, careful, pinned };

// The pieces of the careful and pinned sums that only a comment can make
// safe, here and nowhere else. Each is inline assembly, which the compiler
// neither reorders nor sees through; the unit suite's NaN-payload and
// exact-bit cases check what they protect, on every path.
//  - hide(w): a weight whose value the compiler cannot see, so that it
//    multiplies by it as written (it would otherwise rewrite a product by a
//    negative weight as a negated one, and flip the sign of a NaN).
//  - add_pinned(acc, t): acc + t as the instruction itself, operands in that
//    order, so the sum's own NaN wins over a NaN term, as the hardware keeps
//    its first operand's NaN.
// The AVX ones are declared for AVX2 and inlined into the AVX2 routines;
// their vectors pass by reference, as between functions of different targets
// the vector argument ABI differs.
[[gnu::always_inline]] inline void hide(double &w) { asm("" : "+r"(w)); }
#if OVEL_X86
[[gnu::always_inline]] inline void hide(doubles2 &w) { asm("" : "+x"(w)); }
[[gnu::always_inline]] inline doubles2 add_pinned(doubles2 acc, doubles2 t) {
    asm("addpd %1, %0" : "+x"(acc) : "x"(t)); // SSE2: acc + t, acc's NaN first
    return acc;
}
#endif
#if OVEL_AVX2
__attribute__((target("avx2"))) inline void hide(doubles4 &w) { asm("" : "+x"(w)); }
__attribute__((target("avx2"))) inline void add_pinned(doubles4 &sum, const doubles4 &acc,
                                                      const doubles4 &t) {
    asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(acc), "x"(t));
}
#endif

template <class T> [[gnu::always_inline]] inline T add_keeping_nan(T acc, T t) {
    const T sum = acc + t;
    return acc != acc ? acc : sum;
}

template <Sum mode, class T> [[gnu::always_inline]] inline T add(T acc, T t) {
    if constexpr (mode == Sum::plain) {
        return acc + t;
    } else if constexpr (mode == Sum::careful) {
        return add_keeping_nan(acc, t);
    } else if constexpr (sizeof(T) == 16) {
        return add_pinned(acc, t);
    } else {
        T sum;
        add_pinned(sum, acc, t);
        return sum;
    }
}

// One outlet's sum: the terms in ascending inlet order, starting from the
// first term itself (starting from 0.0 would turn a sum of -0.0 into +0.0).
// T is double for one sample or a group's doubles.
template <const auto &M, int o, Sum mode, int i = 0, class T>
[[gnu::always_inline]] inline T outlet_sum(const T *x, T acc = T{}, bool started = false) {
    if constexpr (i == M.inlets) {
        return acc;
    } else if constexpr (!is_term(M.w[o][i])) {
        return outlet_sum<M, o, mode, i + 1>(x, acc, started);
    } else {
        T wt = T{} + M.w[o][i];
        if constexpr (mode != Sum::plain) hide(wt);
        const T t = x[i] * wt;
        return outlet_sum<M, o, mode, i + 1>(x, started ? add<mode>(acc, t) : t, true);
    }
}

// Sample k, with careful sums.
template <const auto &M, std::size_t... i, std::size_t... o>
[[gnu::always_inline]] inline void decode_sample(t_sample *const *in, t_sample *const *out, int k,
                                                 std::index_sequence<i...>, std::index_sequence<o...>) {
    const double x[M.inlets] = {(is_read<M>(int(i)) ? (double)in[i][k] : 0.0)...};
    const double y[M.outlets] = {outlet_sum<M, int(o), Sum::careful>(x)...};
    ((out[o][k] = (t_sample)y[o]), ...);
}

// The outlets of a group of four samples, from its inlets f, in three ways
// below: sums(f, r) fills r and returns true, or returns false when the group
// must go sample by sample instead.
//
// With generic vectors: when all inlets are finite no NaN can arise, and the
// plain sums of the lanes give the careful ones' bits; otherwise (rarely) the
// group goes sample by sample.
struct Generic {
    template <const auto &M, std::size_t... i, std::size_t... o>
    [[gnu::always_inline]] static bool sums(const floats4 *f, floats4 *r, std::index_sequence<i...>,
                                            std::index_sequence<o...>) {
        // x - x is 0 for a finite x, NaN for an infinity or a NaN.
        ints4 bad = {};
        ((bad |= is_read<M>(int(i)) ? (ints4)(f[i] - f[i]) : ints4{}), ...);
        if (any(bad != 0)) [[unlikely]]
            return false;
        const doubles4 x[M.inlets] = {__builtin_convertvector(f[i], doubles4)...};
        const doubles4 y[M.outlets] = {outlet_sum<M, int(o), Sum::plain>(x)...};
        ((r[o] = __builtin_convertvector(y[o], floats4)), ...);
        return true;
    }
};

// On SSE2, which every x86-64 has: in halves of two lanes, the width of its
// registers, with its own conversions (GCC's generic ones take a detour
// through memory here). The sums are pinned, so they are right for any input
// and need no finiteness test.
#if OVEL_X86 && defined(__x86_64__)
struct Sse2 {
    template <const auto &M, std::size_t... i, std::size_t... o>
    [[gnu::always_inline]] static bool sums(const floats4 *f, floats4 *r, std::index_sequence<i...>,
                                            std::index_sequence<o...>) {
        const doubles2 lo[M.inlets] = {(doubles2)_mm_cvtps_pd((__m128)f[i])...};
        const doubles2 hi[M.inlets] = {(doubles2)_mm_cvtps_pd(_mm_movehl_ps((__m128)f[i], (__m128)f[i]))...};
        const doubles2 y_lo[M.outlets] = {outlet_sum<M, int(o), Sum::pinned>(lo)...};
        const doubles2 y_hi[M.outlets] = {outlet_sum<M, int(o), Sum::pinned>(hi)...};
        ((r[o] = (floats4)_mm_movelh_ps(_mm_cvtpd_ps((__m128d)y_lo[o]), _mm_cvtpd_ps((__m128d)y_hi[o]))), ...);
        return true;
    }
};
typedef Sse2 AnyCpu;
#else
typedef Generic AnyCpu;
#endif

// In AVX registers, one double per lane; the sums pinned as on SSE2. These
// routines are bound by their conversions, and a finiteness test's
// instructions would compete for the same execution units.
#if OVEL_AVX2
struct Avx2 {
    template <const auto &M, std::size_t... i, std::size_t... o>
    [[gnu::always_inline]] static bool sums(const floats4 *f, floats4 *r, std::index_sequence<i...>,
                                            std::index_sequence<o...>) {
        const doubles4 x[M.inlets] = {widen<4>(f[i])...};
        const doubles4 y[M.outlets] = {outlet_sum<M, int(o), Sum::pinned>(x)...};
        ((r[o] = __builtin_convertvector(y[o], floats4)), ...);
        return true;
    }
};
#endif

// Samples k .. k + 3: every inlet the layout uses is read before any outlet
// is written, so an outlet may share an inlet's buffer.
template <const auto &M, class Way, std::size_t... i, std::size_t... o>
[[gnu::always_inline]] inline void decode_group(t_sample *const *in, t_sample *const *out, int k,
                                                std::index_sequence<i...> is, std::index_sequence<o...> os) {
    floats4 f[M.inlets] = {};
    ((is_read<M>(int(i)) ? (void)std::memcpy(&f[i], in[i] + k, sizeof(floats4)) : void()), ...);
    floats4 r[M.outlets];
    if (Way::template sums<M>(f, r, is, os)) [[likely]]
        (std::memcpy(out[o] + k, &r[o], sizeof(floats4)), ...);
    else
        for (int l = 0; l < lanes; ++l) decode_sample<M>(in, out, k + l, is, os);
}

// Argument vector: w[1] record, w[2 .. I+1] inlets, w[I+2 .. I+O+1] outlets,
// w[I+O+2] block length. Whole groups first, in either direction, then the
// remaining samples one by one.
template <const auto &M, class Way> [[gnu::always_inline]] inline t_int *decode(t_int *w) {
    constexpr int I = M.inlets, O = M.outlets;
    constexpr auto is = std::make_index_sequence<I>();
    constexpr auto os = std::make_index_sequence<O>();
    t_sample *in[I], *out[O];
    for (int i = 0; i < I; ++i) in[i] = (t_sample *)w[2 + i];
    for (int o = 0; o < O; ++o) out[o] = (t_sample *)w[2 + I + o];
    const int n = (int)w[I + O + 2], whole = n - n % lanes;
    if (n >= 256 && from_the_end<M, is_read<M>>(w))
        for (int k = whole - lanes; k >= 0; k -= lanes) decode_group<M, Way>(in, out, k, is, os);
    else
        for (int k = 0; k < whole; k += lanes) decode_group<M, Way>(in, out, k, is, os);
    for (int k = whole; k < n; ++k) decode_sample<M>(in, out, k, is, os);
    return w + I + O + 3;
}

// Each layout's routine, for any CPU and for AVX2 (common/dispatch.h).
#define OVEL_LAYOUT(layout) \
    OVEL_ROUTINE(oveldec_tilde_##layout, (decode<layout, AnyCpu>(w)), (decode<layout, Avx2>(w)))
OVEL_LAYOUT(mono)
OVEL_LAYOUT(stereo)
OVEL_LAYOUT(quad)
OVEL_LAYOUT(pent)
OVEL_LAYOUT(hex)
OVEL_LAYOUT(oct)
OVEL_LAYOUT(cube)
#undef OVEL_LAYOUT

// ---------------------------------------------------------------- layouts

struct Layout {
    const char *name;
    int code;
    int inlets, outlets;
    void (*add_perform)(t_oveldec_tilde *, t_signal **);
};

template <const auto &M, t_perfroutine any, t_perfroutine avx2>
constexpr Layout row(const char *name, int code) {
    return {name, code, M.inlets, M.outlets, add_perform<M.inlets + M.outlets, any, avx2, t_oveldec_tilde>};
}
#define OVEL_ROW(layout, code) \
    row<layout, oveldec_tilde_##layout, OVEL_AVX2_OF(oveldec_tilde_##layout)>(#layout, code)

// The codes are the stored variant, not loudspeaker counts: there is no 3.
constexpr Layout layouts[] = {
    OVEL_ROW(mono, 1),
    OVEL_ROW(stereo, 2),
    OVEL_ROW(quad, 4),
    OVEL_ROW(pent, 5),
    OVEL_ROW(hex, 6),
    OVEL_ROW(oct, 7),
    OVEL_ROW(cube, 8),
};
#undef OVEL_ROW
#undef OVEL_AVX2_OF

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
    const bool m = take_multichannel_flag(argc, argv);
    if (!multichannel_allowed(m, "oveldec~")) return nullptr;
    auto *x = (t_oveldec_tilde *)pd_new(oveldec_tilde_class);
    x->mc.on = m;
    char name[1000] = "";
    if (argc > 0) atom_string(argv, name, sizeof name);
    const Layout &l = layout_by_name(name);
    x->layout = (t_float)l.code;
    for (int i = 1; i < (m ? 1 : l.inlets); ++i)
        inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int o = 0; o < (m ? 1 : l.outlets); ++o)
        outlet_new(&x->header, gensym("signal"));
    return x;
}

void oveldec_tilde_free(t_oveldec_tilde *x) { x->mc.release(); }

void oveldec_tilde_dsp(t_oveldec_tilde *x, t_signal **sp) {
    const Layout &l = layout_by_code(x->layout);
    Channels ch;
    if (t_signal **s = ch.of(x->mc, x, "oveldec~", sp, {l.inlets}, {l.outlets})) l.add_perform(x, s);
}

} // namespace

extern "C" OVEL_EXPORT void oveldec_tilde_setup(void) {
    oveldec_tilde_class = class_new(gensym("oveldec~"), (t_newmethod)oveldec_tilde_new,
                                    (t_method)oveldec_tilde_free, sizeof(t_oveldec_tilde),
                                    multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(oveldec_tilde_class, (t_method)oveldec_tilde_dsp, gensym("dsp"), A_CANT,
                    A_NULL);
    class_domainsignalin(oveldec_tilde_class, offsetof(t_oveldec_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
