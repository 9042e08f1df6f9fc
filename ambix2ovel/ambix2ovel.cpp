// ambix2ovel~: an AmbiX set of order 1, 2 or 3 (ACN order, SN3D: 4, 9 or 16
// signals) to our channel set of that order (Furse-Malham order and
// weighting, as [oveldec~] takes it): 4, 5 or 7 signals. At orders 2 and 3
// only the channels that our horizontal sets carry are read: the others, a
// recording's height among them, are dropped. The correspondence and its
// factors, and the routine: common/ambix.h.

#include <m_pd.h>

#include "../common/ambix.h"
#include "../common/dispatch.h"
#include "../common/multichannel.h"
#include "../common/order.h"

#include <cstddef>
#include <cstdint>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ambix2ovel~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ambix2ovel_tilde_class;
const char version[] = "[ambix2ovel~] v. 1 for Pd, by the ovel developers";

struct t_ambix2ovel_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order; // 1, 2 or 3
    Multichannel mc; // with -m: each set in one inlet or outlet
};

constexpr auto map1 = to_ovel<1>(); // ACN 0 .. 3 to W X Y Z
constexpr auto map2 = to_ovel<2>(); // ACN 0 .. 8 to W X Y U V
constexpr auto map3 = to_ovel<3>(); // ACN 0 .. 15 to W X Y U V P Q

OVEL_ROUTINE(ambix2ovel_tilde_order1, (convert<map1, 1>(w)), (convert<map1, 4>(w)))
OVEL_ROUTINE(ambix2ovel_tilde_order2, (convert<map2, 1>(w)), (convert<map2, 4>(w)))
OVEL_ROUTINE(ambix2ovel_tilde_order3, (convert<map3, 1>(w)), (convert<map3, 4>(w)))

#define OVEL_ROW(map, name) row<t_ambix2ovel_tilde, map, name, OVEL_AVX2_OF(name)>()
constexpr Order<t_ambix2ovel_tilde> orders[] = {
    OVEL_ROW(map1, ambix2ovel_tilde_order1),
    OVEL_ROW(map2, ambix2ovel_tilde_order2),
    OVEL_ROW(map3, ambix2ovel_tilde_order3),
};
#undef OVEL_ROW
#undef OVEL_AVX2_OF

void *ambix2ovel_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    t_float f;
    if (!order_argument("ambix2ovel~", argc, argv, f) || !multichannel_allowed(m, "ambix2ovel~")) return nullptr;
    auto *x = (t_ambix2ovel_tilde *)pd_new(ambix2ovel_tilde_class);
    x->mc.on = m;
    x->order = order_of_argument(f);
    add_signals(&x->header, orders[x->order - 1], m);
    return x;
}

void ambix2ovel_tilde_free(t_ambix2ovel_tilde *x) { x->mc.release(); }

void ambix2ovel_tilde_dsp(t_ambix2ovel_tilde *x, t_signal **sp) {
    const Order<t_ambix2ovel_tilde> &o = orders[x->order - 1];
    Channels ch;
    if (t_signal **s = ch.of(x->mc, x, "ambix2ovel~", sp, {o.inlets}, {o.outlets})) o.add_perform(x, s);
}

} // namespace

extern "C" OVEL_EXPORT void ambix2ovel_tilde_setup(void) {
    ambix2ovel_tilde_class = class_new(gensym("ambix2ovel~"), (t_newmethod)ambix2ovel_tilde_new,
                                       (t_method)ambix2ovel_tilde_free, sizeof(t_ambix2ovel_tilde),
                                       multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ambix2ovel_tilde_class, (t_method)ambix2ovel_tilde_dsp, gensym("dsp"), A_CANT,
                    A_NULL);
    class_domainsignalin(ambix2ovel_tilde_class, offsetof(t_ambix2ovel_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
