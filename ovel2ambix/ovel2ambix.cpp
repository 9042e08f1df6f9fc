// ovel2ambix~: our channel set of order 1, 2 or 3 (Furse-Malham order and
// weighting, as [ovelpan~ N] puts it out) to the full AmbiX set of that
// order (ACN order, SN3D): 4, 9 or 16 signals. The channels that our
// horizontal sets of orders 2 and 3 do not carry are the constant +0.0, so
// those give the sectoral part of an AmbiX set, a mixed-order one. The
// correspondence and its factors, and the routine: common/ambix.h.

#include <m_pd.h>

#include "../common/ambix.h"
#include "../common/dispatch.h"
#include "../common/multichannel.h"
#include "../common/order.h"

#include <cstddef>
#include <cstdint>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ovel2ambix~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ovel2ambix_tilde_class;
const char version[] = "[ovel2ambix~] v. 1 for Pd, by the ovel developers";

struct t_ovel2ambix_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order; // 1, 2 or 3
    Multichannel mc; // with -m: each set in one inlet or outlet
};

constexpr auto map1 = to_ambix<1>(); // W X Y Z to ACN 0 .. 3
constexpr auto map2 = to_ambix<2>(); // W X Y U V to ACN 0 .. 8
constexpr auto map3 = to_ambix<3>(); // W X Y U V P Q to ACN 0 .. 15

OVEL_ROUTINE(ovel2ambix_tilde_order1, (convert<map1, 1>(w)), (convert<map1, 4>(w)))
OVEL_ROUTINE(ovel2ambix_tilde_order2, (convert<map2, 1>(w)), (convert<map2, 4>(w)))
OVEL_ROUTINE(ovel2ambix_tilde_order3, (convert<map3, 1>(w)), (convert<map3, 4>(w)))

#define OVEL_ROW(map, name) row<t_ovel2ambix_tilde, map, name, OVEL_AVX2_OF(name)>()
constexpr Order<t_ovel2ambix_tilde> orders[] = {
    OVEL_ROW(map1, ovel2ambix_tilde_order1),
    OVEL_ROW(map2, ovel2ambix_tilde_order2),
    OVEL_ROW(map3, ovel2ambix_tilde_order3),
};
#undef OVEL_ROW
#undef OVEL_AVX2_OF

void *ovel2ambix_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    t_float f;
    if (!order_argument("ovel2ambix~", argc, argv, f) || !multichannel_allowed(m, "ovel2ambix~")) return nullptr;
    auto *x = (t_ovel2ambix_tilde *)pd_new(ovel2ambix_tilde_class);
    x->mc.on = m;
    x->order = order_of_argument(f);
    add_signals(&x->header, orders[x->order - 1], m);
    return x;
}

void ovel2ambix_tilde_free(t_ovel2ambix_tilde *x) { x->mc.release(); }

void ovel2ambix_tilde_dsp(t_ovel2ambix_tilde *x, t_signal **sp) {
    const Order<t_ovel2ambix_tilde> &o = orders[x->order - 1];
    Channels ch;
    if (t_signal **s = ch.of(x->mc, x, "ovel2ambix~", sp, {o.inlets}, {o.outlets})) o.add_perform(x, s);
}

} // namespace

extern "C" OVEL_EXPORT void ovel2ambix_tilde_setup(void) {
    ovel2ambix_tilde_class = class_new(gensym("ovel2ambix~"), (t_newmethod)ovel2ambix_tilde_new,
                                       (t_method)ovel2ambix_tilde_free, sizeof(t_ovel2ambix_tilde),
                                       multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ovel2ambix_tilde_class, (t_method)ovel2ambix_tilde_dsp, gensym("dsp"), A_CANT,
                    A_NULL);
    class_domainsignalin(ovel2ambix_tilde_class, offsetof(t_ovel2ambix_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
