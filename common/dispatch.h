// Each perform routine in two builds of the same code, for any CPU and for
// CPUs with AVX2 (the panner's in a third, for AVX-512), and the choice
// between them, made by the dsp method when the chain is built, so that no
// routine decides per block. AVX2 and AVX-512 without FMA: contracting a
// product and a sum into one rounding would change the results.

#pragma once

#include "lanes.h"

#include <cstddef>
#include <utility>

// The one symbol a plug-in exports: its setup entry point. The build hides
// every other symbol; on Windows visibility attributes do nothing and GNU ld
// exports every global when nothing is marked, so the mark is dllexport.
#ifdef _WIN32
#define OVEL_EXPORT __declspec(dllexport)
#else
#define OVEL_EXPORT __attribute__((visibility("default")))
#endif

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

// OVEL_ROUTINE3(name, any, avx2, avx512) adds, where this build has the
// AVX-512 copies, `name##_avx512` returning `avx512`, compiled for AVX-512
// (F, DQ, VL, BW); OVEL_AVX512_OF(name) names it, or the AVX2 copy without.
#if OVEL_AVX512
#define OVEL_ROUTINE3(name, any, avx2, avx512)                              \
    OVEL_ROUTINE(name, any, avx2)                                           \
    __attribute__((target(OVEL_AVX512_TARGET))) t_int *name##_avx512(t_int *w) { return avx512; }
#define OVEL_AVX512_OF(name) name##_avx512
#else
#define OVEL_ROUTINE3(name, any, avx2, avx512) OVEL_ROUTINE(name, any, avx2)
#define OVEL_AVX512_OF(name) OVEL_AVX2_OF(name)
#endif

namespace {

// The widest build of a routine that a CPU runs, told what it runs:
// AVX-512, AVX2, or the one for any CPU. (A routine without an AVX-512 copy
// passes its AVX2 one for it; a build without the AVX2 copies passes the
// routine itself for both.)
inline t_perfroutine pick(t_perfroutine any, t_perfroutine avx2, t_perfroutine avx512, CpuRuns cpu) {
    return cpu.avx512 ? avx512 : cpu.avx2 ? avx2 : any;
}

// Registers the chosen routine with its argument vector: the record, the
// buffers of the first `signals` signal records (inlets, then outlets), the
// block length of the main inlet.
template <int signals, t_perfroutine any, t_perfroutine avx2, class Record, t_perfroutine avx512 = avx2>
void add_perform(Record *x, t_signal **sp) {
    [&]<std::size_t... s>(std::index_sequence<s...>) {
        dsp_add(pick(any, avx2, avx512, this_cpu()), signals + 2, (t_int)x, (t_int)sp[s]->s_vec..., (t_int)sp[0]->s_n);
    }(std::make_index_sequence<signals>());
}

} // namespace
