// [ovelfir~ N]: the straight FIR of bench/fir.cpp as a Pd object, with the
// inlets and outlets of [ovelbin~ N] and its filters, for measuring
// ovelbin~ inside Pd against it (bench/inpd.py). Not part of the package.

#include <m_pd.h>

#include "../common/dispatch.h"
#include "../ovelbin/kemar_filters.h"
#include "fir.h"

#include <cstddef>
#include <cstring>

namespace {

t_class *ovelfir_tilde_class;

// `fir` stays null while no filter set matches the sample rate and order; the object then puts out
// silence.
struct t_ovelfir_tilde {
    t_object header;
    t_float scalar_in;
    int order, channels;
    StraightFir *fir;
};

// w[0] is the routine itself, then come the object, C inputs, two outputs and the block length. At
// order 3 (C = 7) the length is w[11] and the next routine starts at w[12].
t_int *ovelfir_tilde_perform(t_int *w) {
    auto *x = (t_ovelfir_tilde *)w[1];
    const int C = x->channels;
    const float *in[7];
    for (int c = 0; c < C; ++c) in[c] = (const float *)w[2 + c];
    float *left = (float *)w[2 + C], *right = (float *)w[3 + C];
    const int n = (int)w[4 + C];
    if (x->fir)
        x->fir->run(in, left, right);
    else
        std::memset(left, 0, n * sizeof(float)), std::memset(right, 0, n * sizeof(float));
    return w + C + 5;
}

void *ovelfir_tilde_new(t_floatarg f) {
    auto *x = (t_ovelfir_tilde *)pd_new(ovelfir_tilde_class);
    // Anything but 2 or 3 gives order 1, a missing argument (0) included.
    x->order = f == 3 ? 3 : f == 2 ? 2 : 1;
    x->channels = x->order == 3 ? 7 : x->order == 2 ? 5 : 4;
    // Starts at 1 because the class's main signal inlet is the first channel.
    for (int i = 1; i < x->channels; ++i) inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    outlet_new(&x->header, gensym("signal"));
    outlet_new(&x->header, gensym("signal"));
    return x;
}

void ovelfir_tilde_free(t_ovelfir_tilde *x) { delete x->fir; }

void ovelfir_tilde_dsp(t_ovelfir_tilde *x, t_signal **sp) {
    // Pd calls this at each rebuild of its DSP chain, perhaps with another rate or block size, so
    // the filter is made anew and its history starts from zeros. On the first call `fir` is null,
    // from pd_new's zeroed memory.
    delete x->fir;
    x->fir = nullptr;
    for (const kemar_filter_set &s : kemar_filter_sets)
        if ((float)s.rate == sp[0]->s_sr && s.order == x->order) {
            bool sin[7];
            // The right ear negates channel 2 at order 1, 2 and 4 at order 2, and 2, 4 and 6 at
            // order 3.
            for (int c = 0; c < x->channels; ++c) sin[c] = c == 2 || (x->order > 1 && (c == 4 || c == 6));
            x->fir = new StraightFir(s.left, x->channels, s.length, sin, sp[0]->s_n);
        }
    const int C = x->channels;
    // Room for the largest case: object, 7 inputs, 2 outputs and length.
    t_int words[7 + 4];
    words[0] = (t_int)x;
    for (int k = 0; k < C + 2; ++k) words[1 + k] = (t_int)sp[k]->s_vec;
    words[C + 3] = sp[0]->s_n;
    dsp_addv(ovelfir_tilde_perform, C + 4, words);
}

} // namespace

extern "C" OVEL_EXPORT void ovelfir_tilde_setup(void) {
    ovelfir_tilde_class = class_new(gensym("ovelfir~"), (t_newmethod)ovelfir_tilde_new,
                                    (t_method)ovelfir_tilde_free, sizeof(t_ovelfir_tilde), 0, A_DEFFLOAT, A_NULL);
    class_addmethod(ovelfir_tilde_class, (t_method)ovelfir_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_domainsignalin(ovelfir_tilde_class, offsetof(t_ovelfir_tilde, scalar_in));
}
