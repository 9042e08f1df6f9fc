// Each perform routine in two builds of the same code, for any CPU and for
// CPUs with AVX2, and the choice between them, made by the dsp method when
// the chain is built, so that no routine decides per block. AVX2 alone, not
// FMA: contracting a product and a sum into one rounding would change the
// results.

#pragma once

#include "lanes.h"

#include <cstddef>
#include <utility>

// OVEL_ROUTINE(name, any, avx2) defines the routine `name` (t_int *(t_int *w))
// returning the expression `any`, and, where this build has the AVX2 copies,
// `name##_avx2` returning `avx2`, compiled for AVX2. Each expression in
// parentheses: it is a call of the routine's template, commas and all.
// OVEL_AVX2_OF(name) names the AVX2 copy, or the routine itself without one.
#if OVEL_AVX2
#define OVEL_ROUTINE(name, any, avx2)                                       \
    t_int *name(t_int *w) { return any; }                                   \
    __attribute__((target("avx2"))) t_int *name##_avx2(t_int *w) { return avx2; }
#define OVEL_AVX2_OF(name) name##_avx2
#else
#define OVEL_ROUTINE(name, any, avx2) \
    t_int *name(t_int *w) { return any; }
#define OVEL_AVX2_OF(name) name
#endif

namespace {

// The AVX2 build of a routine when this CPU has AVX2, else the other one.
t_perfroutine pick(t_perfroutine any, [[maybe_unused]] t_perfroutine avx2) {
#if OVEL_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return avx2;
#endif
    return any;
}

// Registers the chosen routine with its argument vector: the record, the
// buffers of the first `signals` signal records (inlets, then outlets), the
// block length of the main inlet.
template <int signals, t_perfroutine any, t_perfroutine avx2, class Record>
void add_perform(Record *x, t_signal **sp) {
    [&]<std::size_t... s>(std::index_sequence<s...>) {
        dsp_add(pick(any, avx2), signals + 2, (t_int)x, (t_int)sp[s]->s_vec..., (t_int)sp[0]->s_n);
    }(std::make_index_sequence<signals>());
}

} // namespace
