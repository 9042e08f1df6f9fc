// ovelrot~: turns a whole scene, a channel set of order 1, 2 or 3 as
// [ovelpan~ N] puts it out (Furse-Malham order and weighting), by yaw at
// every order and, at first order, which holds height, by pitch and roll
// too. A source at direction d comes out at Rz(yaw) Ry(pitch) Rx(roll) d;
// the axes, their senses and their order: common/rotation.h. Angles in
// turns, as the panner's azimuth: "yaw 0.25" moves the front to the left.
// With -m ([ovelrot~ -m N], Pd 0.54 and later) the set comes in one
// multichannel cord and goes out in one.
//
// A change glides over 5 ms while sound runs, so that a slider or a head
// tracker does not click, and applies at once while none does (DSP off, the
// object's subpatch switched off, or before its first block: common/
// rotation.h tells these apart). At rest (no
// turn) every outlet is its inlet, bit for bit; a turn costs a 2x2 turn per
// pair of channels (3x3 at first order) on top of the copy.

#include <m_pd.h>

#include "../common/dispatch.h"
#include "../common/multichannel.h"
#include "../common/order.h"
#include "../common/rotation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ovelrot~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ovelrot_tilde_class;
const char version[] = "[ovelrot~] v. 1 for Pd, by the ovel developers";

template <int N> constexpr int channels = N == 1 ? 4 : 2 * N + 1;

struct t_ovelrot_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order;           // 1, 2 or 3
    double yaw, pitch, roll; // turns, wrapped to [0, 1)
    Glide glide;
    bool at_rest;            // the glide is over and its end is no turn
    bool refused;            // the refusal of pitch and roll is posted
    Pauses pauses;           // whether sound runs (common/rotation.h)
    Multichannel mc;         // -m: the channel set in one cord in and one out
};

// ---------------------------------------------------------------- perform

// n samples of every channel, from in to out, where no outlet lies on
// another channel's inlet: copied at rest, else turned.
template <int N> inline void run(t_ovelrot_tilde *x, const float *const *in, float *const *out, int n) {
    constexpr int C = channels<N>;
    for (int c = 0; c < (x->at_rest ? C : 1); ++c)
        if (out[c] != in[c]) std::memcpy(out[c], in[c], n * sizeof(float));
    if (x->at_rest) return;
    Glide &g = x->glide;
    const int gl = g.gliding() ? std::min(n, g.len - g.pos) : 0;
    if (gl > 0) glide_turn<N>(g, in, out, gl);
    turn<N>(g.to, in, out, gl, n); // the rest at the glide's end
    if (gl > 0 && !g.gliding()) x->at_rest = is_identity(g.to);
}

// A block that starts a sound anew completes a change given meanwhile.
void note_block(t_ovelrot_tilde *x) {
    if (x->pauses.starts_anew(clock_getlogicaltime(), clock_gettimesince(x->pauses.last_block))) {
        x->glide.set(x->glide.to, true);
        x->at_rest = is_identity(x->glide.to);
    }
}

// Argument vector: w[1] record, w[2 .. C+1] inlets, w[C+2 .. 2C+1]
// outlets, w[2C+2] block length. Pd gives each signal a buffer of its own
// or one it shares whole, never a part of one: `staged` is for outlets on
// other channels' inlets, and takes the block through a chunk of its own
// in steps, all inlets of a step read before any outlet is written.
template <int N, bool staged> t_int *rotate(t_int *w) {
    constexpr int C = channels<N>;
    auto *x = (t_ovelrot_tilde *)w[1];
    const int n = (int)w[2 * C + 2];
    note_block(x);
    const float *in[C];
    float *out[C];
    for (int c = 0; c < C; ++c) in[c] = (const t_sample *)w[2 + c], out[c] = (t_sample *)w[2 + C + c];
    if constexpr (!staged) {
        run<N>(x, in, out, n);
    } else {
        constexpr int chunk = 64;
        float v[C][chunk];
        float *vp[C];
        for (int c = 0; c < C; ++c) vp[c] = v[c];
        for (int k = 0; k < n; k += chunk) {
            const int r = std::min(chunk, n - k);
            for (int c = 0; c < C; ++c) std::memcpy(v[c], in[c] + k, r * sizeof(float));
            run<N>(x, vp, vp, r);
            for (int c = 0; c < C; ++c) std::memcpy(out[c] + k, v[c], r * sizeof(float));
        }
    }
    return w + 2 * C + 3;
}

t_int *ovelrot_tilde_order1(t_int *w) { return rotate<1, false>(w); }
t_int *ovelrot_tilde_order2(t_int *w) { return rotate<2, false>(w); }
t_int *ovelrot_tilde_order3(t_int *w) { return rotate<3, false>(w); }
t_int *ovelrot_tilde_order1_staged(t_int *w) { return rotate<1, true>(w); }
t_int *ovelrot_tilde_order2_staged(t_int *w) { return rotate<2, true>(w); }
t_int *ovelrot_tilde_order3_staged(t_int *w) { return rotate<3, true>(w); }

// ---------------------------------------------------------------- class

struct Order {
    int channels;
    void (*add_perform)(t_ovelrot_tilde *, t_signal **);
    void (*add_staged)(t_ovelrot_tilde *, t_signal **);
};

template <int N, t_perfroutine routine, t_perfroutine staged> constexpr Order row() {
    return {channels<N>, add_perform<2 * channels<N>, routine, routine, t_ovelrot_tilde>,
            add_perform<2 * channels<N>, staged, staged, t_ovelrot_tilde>};
}
constexpr Order orders[] = {row<1, ovelrot_tilde_order1, ovelrot_tilde_order1_staged>(),
                            row<2, ovelrot_tilde_order2, ovelrot_tilde_order2_staged>(),
                            row<3, ovelrot_tilde_order3, ovelrot_tilde_order3_staged>()};

// The scene's new rotation, from the angles: a glide, which the next block
// completes at once if no sound ran meanwhile.
void update(t_ovelrot_tilde *x) {
    const Rotation end = scene_rotation(x->yaw, x->pitch, x->roll);
    if (!x->glide.gliding() && std::memcmp(&end, &x->glide.to, sizeof end) == 0) return; // no change
    x->glide.set(end, false);
    x->at_rest = false;
}

// Orders 2 and 3 carry no height: no pitch or roll, said once.
bool height_refused(t_ovelrot_tilde *x) {
    if (x->order == 1) return false;
    if (!x->refused)
        pd_error(x, "ovelrot~ %d: pitch and roll need height, which only order 1 carries; "
                    "this order turns by yaw only", (int)x->order);
    x->refused = true;
    return true;
}

void ovelrot_tilde_yaw(t_ovelrot_tilde *x, t_floatarg a) {
    if (take_angle(x->yaw, a)) update(x);
}

void ovelrot_tilde_pitch(t_ovelrot_tilde *x, t_floatarg a) {
    if (!height_refused(x) && take_angle(x->pitch, a)) update(x);
}

void ovelrot_tilde_roll(t_ovelrot_tilde *x, t_floatarg a) {
    if (!height_refused(x) && take_angle(x->roll, a)) update(x);
}

// All three at once, as a tracker sends them; a NaN or an infinity in any
// changes nothing. Orders 2 and 3 take the yaw, and refuse a pitch or a roll
// other than none.
void ovelrot_tilde_ypr(t_ovelrot_tilde *x, t_floatarg y, t_floatarg p, t_floatarg r) {
    if (!std::isfinite(y) || !std::isfinite(p) || !std::isfinite(r)) return;
    take_angle(x->yaw, y);
    if (x->order == 1) {
        take_angle(x->pitch, p);
        take_angle(x->roll, r);
    } else if (wrapped_turns(p) != 0 || wrapped_turns(r) != 0) {
        height_refused(x);
    }
    update(x);
}

// [ovelrot~ N] or [ovelrot~ -m N]: the order a number, as the panner reads
// it; a word is no order (Pd refuses such a box for the other objects).
void *ovelrot_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    if (!multichannel_allowed(m, "ovelrot~")) return nullptr;
    if (argc > 0 && argv[0].a_type != A_FLOAT) {
        pd_error(nullptr, "ovelrot~: the order is a number (1, 2 or 3), not a word: not created");
        return nullptr;
    }
    auto *x = (t_ovelrot_tilde *)pd_new(ovelrot_tilde_class);
    const int32_t order = truncate_order(argc > 0 ? argv[0].a_w.w_float : 0);
    x->order = order == 3 || order == 2 ? order : 1;
    x->mc.on = m;
    x->glide = glide_at_rest();
    x->at_rest = true;
    const int cords = x->mc.on ? 1 : orders[x->order - 1].channels;
    for (int i = 1; i < cords; ++i) inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int i = 0; i < cords; ++i) outlet_new(&x->header, gensym("signal"));
    return x;
}

void ovelrot_tilde_free(t_ovelrot_tilde *x) { x->mc.release(); }

void ovelrot_tilde_dsp(t_ovelrot_tilde *x, t_signal **records) {
    const Order &o = orders[x->order - 1];
    Channels ch; // one record per channel, -m or not
    t_signal **sp = ch.of(x->mc, &x->header, "ovelrot~", records, {o.channels}, {o.channels});
    if (!sp) return;
    const double rate = sp[0]->s_sr;
    x->pauses.set_period(sp[0]->s_n, rate, sys_getblksize(), sys_getsr());
    x->glide.set_length(glide_samples(rate));
    bool crossed = false; // an outlet on another channel's inlet
    for (int c = 0; c < o.channels; ++c)
        for (int d = 0; d < o.channels; ++d) crossed |= c != d && sp[o.channels + c]->s_vec == sp[d]->s_vec;
    (crossed ? o.add_staged : o.add_perform)(x, sp);
}

} // namespace

extern "C" OVEL_EXPORT void ovelrot_tilde_setup(void) {
    ovelrot_tilde_class = class_new(gensym("ovelrot~"), (t_newmethod)ovelrot_tilde_new,
                                    (t_method)ovelrot_tilde_free, sizeof(t_ovelrot_tilde),
                                    multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ovelrot_tilde_class, (t_method)ovelrot_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(ovelrot_tilde_class, (t_method)ovelrot_tilde_yaw, gensym("yaw"), A_DEFFLOAT, A_NULL);
    class_addmethod(ovelrot_tilde_class, (t_method)ovelrot_tilde_pitch, gensym("pitch"), A_DEFFLOAT, A_NULL);
    class_addmethod(ovelrot_tilde_class, (t_method)ovelrot_tilde_roll, gensym("roll"), A_DEFFLOAT, A_NULL);
    class_addmethod(ovelrot_tilde_class, (t_method)ovelrot_tilde_ypr, gensym("ypr"), A_DEFFLOAT, A_DEFFLOAT,
                    A_DEFFLOAT, A_NULL);
    class_domainsignalin(ovelrot_tilde_class, offsetof(t_ovelrot_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
