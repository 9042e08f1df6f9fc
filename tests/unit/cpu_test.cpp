// The CPU check that chooses among the builds of the perform routines: the
// decisions on made-up CPUs, and on this one against what the system says.

#include <gtest/gtest.h>

#include "../../common/lanes.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// A CPU with AVX2 and AVX-512 F/DQ/BW/VL, its OS saving all their state.
constexpr CpuWords full{13, ecx1_osxsave | ecx1_avx,
                        ebx7_avx2 | ebx7_avx512f | ebx7_avx512dq | ebx7_avx512bw | ebx7_avx512vl,
                        xcr0_ymm | xcr0_zmm | 1};

CpuWords with(CpuWords w, unsigned max_leaf, unsigned ecx_off, unsigned ebx_off, unsigned long long xcr0_off) {
    if (max_leaf) w.max_leaf = max_leaf;
    w.leaf1_ecx &= ~ecx_off;
    w.leaf7_ebx &= ~ebx_off;
    w.xcr0 &= ~xcr0_off;
    return w;
}

TEST(CpuCheck, WhatTheWordsAllow) {
    struct Case {
        const char *what;
        CpuWords w;
        bool avx2, avx512;
    } cases[] = {
        {"everything", full, true, true},
        {"no leaf 7 (its words are another leaf's)", with(full, 6, 0, 0, 0), false, false},
        {"AVX not on", with(full, 0, ecx1_avx, 0, 0), false, false},
        {"no xgetbv (OSXSAVE off)", with(full, 0, ecx1_osxsave, 0, 0), false, false},
        {"OS not saving YMM", with(full, 0, 0, 0, 0x4), false, false},
        {"no AVX2 bit", with(full, 0, 0, ebx7_avx2, 0), false, false},
        {"OS not saving ZMM (macOS before a thread's first AVX-512 use)", with(full, 0, 0, 0, xcr0_zmm), true, false},
        {"OS not saving the mask registers", with(full, 0, 0, 0, 0x20), true, false},
        {"no AVX-512 BW (Xeon Phi)", with(full, 0, 0, ebx7_avx512bw, 0), true, false},
        {"no AVX-512 VL", with(full, 0, 0, ebx7_avx512vl, 0), true, false},
        {"no AVX-512 DQ", with(full, 0, 0, ebx7_avx512dq, 0), true, false},
        {"no AVX-512 F", with(full, 0, 0, ebx7_avx512f, 0), true, false},
        {"AVX-512 without AVX2", with(full, 0, 0, ebx7_avx2, 0), false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(avx2_usable(c.w), c.avx2) << c.what;
        EXPECT_EQ(avx512_usable(c.w), c.avx512) << c.what;
    }
}

TEST(CpuCheck, MacosKernelFlagsAndRelease) {
    struct Case {
        bool f, dq, bw, vl;
        int major, minor;
        bool avx512;
    } cases[] = {
        {true, true, true, true, 21, 3, true},    // macOS 12.2
        {true, true, true, true, 24, 0, true},    // macOS 15
        {true, true, true, true, 22, 0, true},    // macOS 13.0
        {true, true, true, true, 21, 2, false},   // macOS 12.1: mask registers at risk
        {true, true, true, true, 20, 6, false},   // macOS 11
        {true, true, true, true, 0, 0, false},    // release unreadable
        {true, true, false, true, 23, 0, false},  // a flag missing
        {false, true, true, true, 23, 0, false},
        {true, false, true, true, 23, 0, false},
        {true, true, true, false, 23, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(darwin_avx512_usable(c.f, c.dq, c.bw, c.vl, c.major, c.minor), c.avx512)
            << "Darwin " << c.major << "." << c.minor << " flags " << c.f << c.dq << c.bw << c.vl;
}

#if OVEL_X86 && (defined(__linux__) || !defined(__clang__))
// This CPU: the same answers as the kernel's flags on Linux (which it clears
// where it does not save the registers), else as GCC's own check (libgcc).
std::set<std::string> cpu_flags() {
    std::set<std::string> flags;
#ifdef __linux__
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string w; words >> w;) flags.insert(w);
            break;
        }
#else
    __builtin_cpu_init();
    // (Its argument must be a literal.)
    if (__builtin_cpu_supports("avx2")) flags.insert("avx2");
    if (__builtin_cpu_supports("avx512f")) flags.insert("avx512f");
    if (__builtin_cpu_supports("avx512dq")) flags.insert("avx512dq");
    if (__builtin_cpu_supports("avx512bw")) flags.insert("avx512bw");
    if (__builtin_cpu_supports("avx512vl")) flags.insert("avx512vl");
#endif
    return flags;
}

TEST(CpuCheck, ThisCpu) {
    const std::set<std::string> f = cpu_flags();
    EXPECT_EQ(cpu_has_avx2(), f.count("avx2") == 1);
#if OVEL_AVX512
    EXPECT_EQ(cpu_has_avx512(), f.count("avx512f") + f.count("avx512dq") + f.count("avx512bw") + f.count("avx512vl") == 4);
#endif
    std::printf("this CPU: AVX2 %s, AVX-512 %s\n", cpu_has_avx2() ? "yes" : "no",
#if OVEL_AVX512
                cpu_has_avx512() ? "yes" : "no"
#else
                "not built"
#endif
    );
}
#endif

} // namespace
