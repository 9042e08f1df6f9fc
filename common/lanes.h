// Vector lanes for groups of samples, one lane per sample, as both plug-ins
// use them: the types, any/all of a comparison, loads and stores at any
// alignment, float/double conversion, and a lane-wise select.
//
// GCC's vector types keep the code portable: the compiler maps them onto the
// registers of the function's target (SSE2 on every x86-64, NEON on ARM64,
// AVX2 in the AVX2 routines, AVX-512 in the panner's AVX-512 ones), or onto
// plain code. Everything that passes them is inlined into its routine, so
// the argument-passing ABI of vector types (GCC's -Wpsabi note) never
// applies.
//
// Header only, internal linkage: each plug-in compiles its own copy, and
// still exports nothing but its setup function.

#pragma once

#include <m_pd.h>

#include <cstdint>

// Which code paths this build has.
//  OVEL_X86: x86 intrinsics and builtins (movmsk, AVX2 conversions, the
//    decoder's SSE2 routines). Off elsewhere, and with OVEL_GENERIC_ONLY,
//    which builds on x86 exactly the generic code that ARM runs.
//  OVEL_AVX2: the AVX2 copies of the perform routines, chosen at dsp time.
//    Off with OVEL_SCALAR_ONLY (which OVEL_GENERIC_ONLY implies).
//  OVEL_AVX512: the panner's AVX-512 copies, chosen at dsp time. Off without
//    the AVX2 copies, and with OVEL_NO_AVX512.
#if defined(OVEL_GENERIC_ONLY) && !defined(OVEL_SCALAR_ONLY)
#define OVEL_SCALAR_ONLY
#endif
#if (defined(__x86_64__) || defined(__i386__)) && !defined(OVEL_GENERIC_ONLY)
#define OVEL_X86 1
#else
#define OVEL_X86 0
#endif
#if OVEL_X86 && !defined(OVEL_SCALAR_ONLY)
#define OVEL_AVX2 1
#else
#define OVEL_AVX2 0
#endif
#if OVEL_AVX2 && !defined(OVEL_NO_AVX512)
#define OVEL_AVX512 1
#define OVEL_AVX512_TARGET "avx512f,avx512dq,avx512vl,avx512bw"
#else
#define OVEL_AVX512 0
#endif

#if OVEL_X86
#include <cpuid.h>
#endif
#if OVEL_AVX512 && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// ---- Which of the builds this CPU runs
// Read from the CPU itself (cpuid, and xgetbv for the register state that
// the OS saves on a thread switch), not through __builtin_cpu_supports: that
// needs the compiler's run-time library (compiler-rt's __cpu_indicator_init
// with clang), which a Pd process on macOS does not have. Every decision is
// a plain function of what it is told: the reading of the words of a cpuid
// and an xgetbv given to it, the decisions on those words, the macOS check
// on the kernel's answers, and pick() (dispatch.h) on what the CPU runs;
// only the few lines that ask the real CPU and kernel are not, so the rest
// is tested with made-up CPUs on any machine.

// What cpuid and xgetbv report: the highest basic leaf, leaf 1's ECX, leaf
// 7's EBX (0 where leaf 7 does not exist), and XCR0 (0 where the OS has not
// enabled xgetbv).
struct CpuWords {
    unsigned max_leaf, leaf1_ecx, leaf7_ebx;
    unsigned long long xcr0;
};
// The bits they are read for.
constexpr unsigned ecx1_osxsave = 1u << 27, ecx1_avx = 1u << 28;
constexpr unsigned ebx7_avx2 = 1u << 5, ebx7_avx512f = 1u << 16, ebx7_avx512dq = 1u << 17,
                   ebx7_avx512bw = 1u << 30, ebx7_avx512vl = 1u << 31;
constexpr unsigned long long xcr0_ymm = 0x6;   // SSE and AVX state
constexpr unsigned long long xcr0_zmm = 0xe0;  // opmask, upper ZMM halves, ZMM16-31

// One cpuid answer.
struct CpuidRegs {
    unsigned eax, ebx, ecx, edx;
};

// The words from `cpuid(leaf, subleaf)` (a CpuidRegs) and `xgetbv()` (XCR0):
// a leaf is asked only where it exists, since above the highest leaf cpuid
// answers with another leaf's words, and xgetbv only where OSXSAVE says the
// OS has enabled it (elsewhere it faults).
template <class Cpuid, class Xgetbv> inline CpuWords read_cpu_words(Cpuid cpuid, Xgetbv xgetbv) {
    CpuWords w{cpuid(0u, 0u).eax, 0, 0, 0};
    if (w.max_leaf >= 1) w.leaf1_ecx = cpuid(1u, 0u).ecx;
    if (w.max_leaf >= 7) w.leaf7_ebx = cpuid(7u, 0u).ebx;
    if (w.leaf1_ecx & ecx1_osxsave) w.xcr0 = xgetbv();
    return w;
}

inline bool avx2_usable(const CpuWords &w) {
    return w.max_leaf >= 7 && (w.leaf1_ecx & (ecx1_osxsave | ecx1_avx)) == (ecx1_osxsave | ecx1_avx) &&
           (w.xcr0 & xcr0_ymm) == xcr0_ymm && (w.leaf7_ebx & ebx7_avx2);
}
// AVX-512 F, DQ, BW and VL (OVEL_AVX512_TARGET), with the OS saving the
// ZMM and mask registers. The AVX-512 routines use AVX2's too.
inline bool avx512_usable(const CpuWords &w) {
    constexpr unsigned all = ebx7_avx512f | ebx7_avx512dq | ebx7_avx512bw | ebx7_avx512vl;
    return avx2_usable(w) && (w.xcr0 & xcr0_zmm) == xcr0_zmm && (w.leaf7_ebx & all) == all;
}

// macOS turns on a thread's AVX-512 state only at its first AVX-512
// instruction, so XCR0 says no there: the kernel's own flags
// (hw.optional.avx512f, ...dq, ...bw, ...vl) tell instead. Kernels before
// macOS 12.2 (Darwin 21.3) were reported to corrupt the mask registers, so
// older ones get AVX2.
inline bool darwin_avx512_usable(bool f, bool dq, bool bw, bool vl, int darwin_major, int darwin_minor) {
    return f && dq && bw && vl && (darwin_major > 21 || (darwin_major == 21 && darwin_minor >= 3));
}
// The kernel's release ("21.3.0"): its major and minor numbers, 0 and 0
// where there is none.
struct DarwinRelease {
    int major, minor;
};
inline DarwinRelease darwin_release(const char *release) {
    DarwinRelease r{0, 0};
    if (!release) return r;
    const char *p = release;
    for (; *p >= '0' && *p <= '9' && r.major < 100000; ++p) r.major = r.major * 10 + (*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9' && r.minor < 100000; ++p) r.minor = r.minor * 10 + (*p - '0');
    return r;
}
// The macOS answer from the CPU's AVX2 answer, the kernel's flags as
// `flag(name, &value)` reads them (false where the kernel does not know the
// name; a flag it knows with the value 0 means no) and its release string
// (null where unreadable). When in doubt, no: AVX2 costs only speed.
template <class Flag> inline bool macos_avx512_usable(bool avx2, Flag flag, const char *release) {
    const auto on = [&](const char *name) {
        int value = 0;
        return flag(name, &value) && value != 0;
    };
    const DarwinRelease r = darwin_release(release);
    return avx2 && darwin_avx512_usable(on("hw.optional.avx512f"), on("hw.optional.avx512dq"),
                                        on("hw.optional.avx512bw"), on("hw.optional.avx512vl"), r.major, r.minor);
}

#if OVEL_X86
// The real CPU's cpuid and xgetbv.
inline CpuidRegs cpuid_of_this_cpu(unsigned leaf, unsigned subleaf) {
    CpuidRegs r{0, 0, 0, 0};
    if (leaf == 0)
        r.eax = (unsigned)__get_cpuid_max(0, nullptr); // (0 where there is no cpuid; int in clang 14, unsigned in GCC)
    else
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}
inline unsigned long long xgetbv_of_this_cpu() {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (unsigned long long)hi << 32 | lo;
}
inline CpuWords cpu_words() { return read_cpu_words(cpuid_of_this_cpu, xgetbv_of_this_cpu); }

// Does this CPU run code built for AVX2 (target "avx2")?
inline bool cpu_has_avx2() { return avx2_usable(cpu_words()); }
#endif

#if OVEL_AVX512
// Does this CPU run code built for OVEL_AVX512_TARGET?
inline bool cpu_has_avx512() {
#ifdef __APPLE__
    char release[32] = {};
    size_t size = sizeof release - 1;
    const bool known = sysctlbyname("kern.osrelease", release, &size, nullptr, 0) == 0;
    const auto flag = [](const char *name, int *value) {
        size_t n = sizeof *value;
        return sysctlbyname(name, value, &n, nullptr, 0) == 0;
    };
    return macos_avx512_usable(cpu_has_avx2(), flag, known ? release : nullptr);
#else
    return avx512_usable(cpu_words());
#endif
}
#endif

// What this CPU runs of the builds this plug-in has, as pick() is told it.
struct CpuRuns {
    bool avx2, avx512;
};
inline CpuRuns this_cpu() {
    CpuRuns r{false, false};
#if OVEL_AVX2
    r.avx2 = cpu_has_avx2();
#endif
#if OVEL_AVX512
    r.avx512 = cpu_has_avx512();
#endif
    return r;
}
// ---- end of the CPU check

typedef double doubles2 __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t longs2 __attribute__((vector_size(2 * sizeof(int64_t))));
typedef double doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef int64_t longs4 __attribute__((vector_size(4 * sizeof(int64_t))));
typedef float floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef int32_t ints4 __attribute__((vector_size(4 * sizeof(int32_t))));
typedef float floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef int32_t ints8 __attribute__((vector_size(8 * sizeof(int32_t))));
typedef double doubles8 __attribute__((vector_size(8 * sizeof(double))));
typedef int64_t longs8 __attribute__((vector_size(8 * sizeof(int64_t))));

// Doubles of L lanes (2, 4 or 8), and their comparison masks.
template <int L> struct Lanes;
template <> struct Lanes<2> {
    typedef doubles2 doubles;
    typedef longs2 longs;
};
template <> struct Lanes<4> {
    typedef doubles4 doubles;
    typedef longs4 longs;
};
template <> struct Lanes<8> {
    typedef doubles8 doubles;
    typedef longs8 longs;
};

// Floats of a group of G samples: eight in the AVX2 routines (one register),
// four elsewhere. Their doubles go by quarters of four lanes.
template <int G> struct Group;
template <> struct Group<4> {
    typedef floats4 floats;
    typedef ints4 ints;
};
template <> struct Group<8> {
    typedef floats8 floats;
    typedef ints8 ints;
};

// Four floats to doubles and back. GCC splits these conversions in two when
// it lowers generic vectors, even for AVX2; V >= 4 (the AVX2 and AVX-512
// routines, which inline these) asks for the single instructions. (Clang needs no help.)
#if OVEL_X86 && !defined(__clang__)
#define OVEL_GCC_CONVERSIONS 1
__attribute__((target("avx2"))) inline doubles4 widen_avx2(floats4 f) { return __builtin_ia32_cvtps2pd256(f); }
__attribute__((target("avx2"))) inline floats4 narrow_avx2(doubles4 d) { return __builtin_ia32_cvtpd2ps256(d); }
#else
#define OVEL_GCC_CONVERSIONS 0
#endif
template <int V> [[gnu::always_inline]] inline doubles4 widen(floats4 f) {
#if OVEL_GCC_CONVERSIONS
    if constexpr (V >= 4) return widen_avx2(f);
#endif
    return __builtin_convertvector(f, doubles4);
}
template <int V> [[gnu::always_inline]] inline floats4 narrow(doubles4 d) {
#if OVEL_GCC_CONVERSIONS
    if constexpr (V >= 4) return narrow_avx2(d);
#endif
    return __builtin_convertvector(d, floats4);
}
// Eight lanes at once, in the AVX-512 routines (V = 8) only.
template <int V> [[gnu::always_inline]] inline doubles8 widen(floats8 f) { return __builtin_convertvector(f, doubles8); }
template <int V> [[gnu::always_inline]] inline floats8 narrow(doubles8 d) { return __builtin_convertvector(d, floats8); }
#undef OVEL_GCC_CONVERSIONS

// Whether any or all lanes of a comparison hold: on x86 from the lanes' sign
// bits in one instruction, which keeps the mask out of memory.
[[gnu::always_inline, maybe_unused]] inline bool any(ints4 m) {
#if OVEL_X86
    return __builtin_ia32_movmskps((floats4)m) != 0;
#else
    return (m[0] | m[1]) | (m[2] | m[3]);
#endif
}
[[gnu::always_inline, maybe_unused]] inline bool all(ints4 m) {
#if OVEL_X86
    return __builtin_ia32_movmskps((floats4)m) == 0xf;
#else
    return (m[0] & m[1]) & (m[2] & m[3]);
#endif
}
[[gnu::always_inline, maybe_unused]] inline bool any(longs4 m) {
#if OVEL_X86
    const longs2 halves = __builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3);
    return __builtin_ia32_movmskpd((doubles2)halves) != 0;
#else
    return (m[0] | m[1]) | (m[2] | m[3]);
#endif
}
#if OVEL_X86
// In the AVX2 routines, four 64-bit lanes in one instruction.
__attribute__((target("avx2"))) inline bool any_avx2(const longs4 &m) {
    return __builtin_ia32_movmskpd256((doubles4)m) != 0;
}
#endif
template <int V> [[gnu::always_inline]] inline bool any(longs4 m) {
#if OVEL_X86
    if constexpr (V >= 4) return any_avx2(m);
#endif
    return any(m);
}
template <int V> [[gnu::always_inline]] inline bool any(longs8 m) {
    return any<V>(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7));
}
#if OVEL_X86
// Only the AVX2 routines use eight lanes; they inline these.
__attribute__((target("avx2"))) inline bool any(const ints8 &m) { return __builtin_ia32_movmskps256((floats8)m) != 0; }
__attribute__((target("avx2"))) inline bool all(const ints8 &m) { return __builtin_ia32_movmskps256((floats8)m) == 0xff; }
#else
[[maybe_unused]] inline bool any(const ints8 &m) { return any(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7)); }
[[maybe_unused]] inline bool all(const ints8 &m) { return all(__builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7)); }
#endif

// Quarter q of a group, and a group from its quarters.
[[gnu::always_inline, maybe_unused]] inline floats4 quarter(floats4 f, int) { return f; }
[[gnu::always_inline, maybe_unused]] inline floats4 quarter(floats8 f, int q) {
    return q == 0 ? __builtin_shufflevector(f, f, 0, 1, 2, 3) : __builtin_shufflevector(f, f, 4, 5, 6, 7);
}
template <class F> [[gnu::always_inline]] inline F join(const floats4 *parts) {
    if constexpr (sizeof(F) == sizeof(floats4))
        return parts[0];
    else
        return __builtin_shufflevector(parts[0], parts[1], 0, 1, 2, 3, 4, 5, 6, 7);
}

// A group of samples from a buffer or to it, at any alignment. (A memcpy
// into a vector variable makes GCC take a detour through the stack.)
template <class F> [[gnu::always_inline]] inline F load(const t_sample *p) {
    typedef float unaligned __attribute__((vector_size(sizeof(F)), aligned(alignof(float)), may_alias));
    return *(const unaligned *)p;
}
template <class F> [[gnu::always_inline]] inline void store(t_sample *p, F v) {
    typedef float unaligned __attribute__((vector_size(sizeof(F)), aligned(alignof(float)), may_alias));
    *(unaligned *)p = v;
}

// op applied to each lane widened to double, quarter by quarter, and the
// result rounded back to float.
template <int V, class F, class Op> [[gnu::always_inline]] inline F in_double(F f, Op op) {
    floats4 parts[sizeof(F) / sizeof(floats4)];
    for (int q = 0; q < (int)(sizeof(F) / sizeof(floats4)); ++q) parts[q] = narrow<V>(op(widen<V>(quarter(f, q))));
    return join<F>(parts);
}

// Comparison masks joined lane by lane, through unsigned lanes: GCC (12)
// folds two comparisons joined by | or & into one operation on masks of the
// function's own target, before this code is inlined into a routine of a
// wider one, and so lowers eight doubles to scalar code in the AVX-512
// routines. (Clang's masks of doubles are of long long, not int64_t: the
// result has the first one's type.)
template <class M, class N> [[gnu::always_inline]] inline M either(M a, N b) {
    typedef uint64_t U __attribute__((vector_size(sizeof(M))));
    return (M)((U)a | (U)b);
}
template <class M, class N> [[gnu::always_inline]] inline M both(M a, N b) {
    typedef uint64_t U __attribute__((vector_size(sizeof(M))));
    return (M)((U)a & (U)b);
}

// Lane by lane, a where the mask is set, else b: bitwise, so any lane type
// (floats under an ints mask, doubles under a longs mask) in one instruction
// at any width.
template <class M, class F> [[gnu::always_inline]] inline F select(M m, F a, F b) {
    static_assert(sizeof(M) == sizeof(F), "a mask has a lane for each lane");
    return (F)((m & (M)a) | (~m & (M)b));
}

} // namespace
