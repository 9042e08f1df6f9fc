// The CPU check that chooses among the builds of the perform routines: the
// decisions on made-up CPUs, and on this one against what the system says.

#include <gtest/gtest.h>

#include "../../common/dispatch.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Bits as the processor manuals number them (Intel SDM vol. 2A, CPUID;
// vol. 1, 13.3 for XCR0), not the code's own constants.
constexpr unsigned bit(int n) { return 1u << n; }
constexpr unsigned leaf1_osxsave = bit(27), leaf1_avx = bit(28);
constexpr unsigned leaf7_bmi1 = bit(3), leaf7_avx2 = bit(5), leaf7_avx512f = bit(16), leaf7_avx512dq = bit(17),
                   leaf7_avx512bw = bit(30), leaf7_avx512vl = bit(31);
constexpr unsigned long long xcr0_x87 = bit(0), xcr0_sse = bit(1), xcr0_avx = bit(2), xcr0_opmask = bit(5),
                             xcr0_zmm_hi256 = bit(6), xcr0_hi16_zmm = bit(7);

// A made-up CPU: its highest basic leaf, leaf 1's ECX, leaf 7's EBX and
// XCR0. Above the highest leaf it answers with all bits set, as a real one
// answers with some other leaf's words; it notes whether xgetbv was asked.
struct MadeUpCpu {
    unsigned max_leaf, leaf1_ecx, leaf7_ebx;
    unsigned long long xcr0;
    mutable bool xgetbv_asked = false;

    CpuWords read() const {
        auto cpuid = [this](unsigned leaf, unsigned) {
            if (leaf > max_leaf) return CpuidRegs{~0u, ~0u, ~0u, ~0u};
            if (leaf == 0) return CpuidRegs{max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};
            if (leaf == 1) return CpuidRegs{0x906ea, 0, leaf1_ecx, 0};
            if (leaf == 7) return CpuidRegs{0, leaf7_ebx, 0, 0};
            return CpuidRegs{0, 0, 0, 0};
        };
        auto xgetbv = [this] {
            xgetbv_asked = true;
            return xcr0;
        };
        return read_cpu_words(cpuid, xgetbv);
    }
};

constexpr unsigned every_avx512 = leaf7_avx512f | leaf7_avx512dq | leaf7_avx512bw | leaf7_avx512vl;
constexpr unsigned long long saves_all = xcr0_x87 | xcr0_sse | xcr0_avx | xcr0_opmask | xcr0_zmm_hi256 | xcr0_hi16_zmm;
constexpr unsigned long long saves_ymm = xcr0_x87 | xcr0_sse | xcr0_avx;

// Read through cpuid and xgetbv, then decided.
TEST(CpuCheck, MadeUpCpus) {
    const struct Case {
        const char *what;
        MadeUpCpu cpu;
        bool avx2, avx512, xgetbv;
    } cases[] = {
        {"everything", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_all}, true, true, true},
        {"highest leaf exactly 7", {7, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_all}, true, true, true},
        {"AVX2, no AVX-512", {22, leaf1_osxsave | leaf1_avx, leaf7_avx2 | leaf7_bmi1, saves_ymm}, true, false, true},
        {"highest leaf 6: no leaf 7 to ask", {6, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_all}, false, false, true},
        {"highest leaf 0", {0, leaf1_osxsave | leaf1_avx, leaf7_avx2, saves_all}, false, false, false},
        {"BMI1 is not AVX2", {13, leaf1_osxsave | leaf1_avx, leaf7_bmi1 | every_avx512, saves_all}, false, false, true},
        {"AVX without OSXSAVE", {13, leaf1_avx, leaf7_avx2 | every_avx512, saves_all}, false, false, false},
        {"OSXSAVE without AVX", {13, leaf1_osxsave, leaf7_avx2 | every_avx512, saves_all}, false, false, true},
        {"OS not saving YMM", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, xcr0_x87 | xcr0_sse}, false, false, true},
        {"OS saving YMM but not SSE", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2, xcr0_x87 | xcr0_avx}, false, false, true},
        {"OS not saving ZMM (macOS before a thread's first AVX-512 use)",
         {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_ymm}, true, false, true},
        {"OS not saving the mask registers",
         {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_all & ~xcr0_opmask}, true, false, true},
        {"OS not saving ZMM16-31",
         {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | every_avx512, saves_all & ~xcr0_hi16_zmm}, true, false, true},
        {"no AVX-512 F", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | (every_avx512 & ~leaf7_avx512f), saves_all}, true, false, true},
        {"no AVX-512 DQ", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | (every_avx512 & ~leaf7_avx512dq), saves_all}, true, false, true},
        {"no AVX-512 BW (Xeon Phi)", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | (every_avx512 & ~leaf7_avx512bw), saves_all}, true, false, true},
        {"no AVX-512 VL", {13, leaf1_osxsave | leaf1_avx, leaf7_avx2 | (every_avx512 & ~leaf7_avx512vl), saves_all}, true, false, true},
        {"AVX-512 without AVX2", {13, leaf1_osxsave | leaf1_avx, every_avx512, saves_all}, false, false, true},
    };
    for (const Case &c : cases) {
        const CpuWords w = c.cpu.read();
        EXPECT_EQ(avx2_usable(w), c.avx2) << c.what;
        EXPECT_EQ(avx512_usable(w), c.avx512) << c.what;
        EXPECT_EQ(c.cpu.xgetbv_asked, c.xgetbv) << c.what;
    }
}

// A made-up macOS kernel: the flags it knows, and its release string.
TEST(CpuCheck, MacosKernelFlagsAndRelease) {
    using Flags = std::map<std::string, int>;
    const Flags all = {{"hw.optional.avx512f", 1}, {"hw.optional.avx512dq", 1}, {"hw.optional.avx512bw", 1},
                       {"hw.optional.avx512vl", 1}, {"hw.optional.avx2_0", 1}};
    auto without = [&](const char *name) {
        Flags f = all;
        f.erase(name);
        return f;
    };
    auto zero = [&](const char *name) {
        Flags f = all;
        f[name] = 0;
        return f;
    };
    const struct Case {
        bool avx2;
        Flags flags;
        const char *release;
        bool avx512;
    } cases[] = {
        {true, all, "21.3.0", true},   // macOS 12.2
        {true, all, "21.2.0", false},  // macOS 12.1: mask registers at risk
        {true, all, "22.1.0", true},   // macOS 13.0
        {true, all, "21.10.0", true},  // a minor of two digits
        {true, all, "20.6.0", false},  // macOS 11
        {true, all, "24.0.0", true},   // macOS 15
        {true, all, "100.0.0", true},
        {true, all, "21", false},
        {true, all, "", false},
        {true, all, nullptr, false},   // release unreadable
        {false, all, "23.0.0", false}, // no AVX2
        {true, without("hw.optional.avx512f"), "23.0.0", false},
        {true, without("hw.optional.avx512dq"), "23.0.0", false},
        {true, without("hw.optional.avx512bw"), "23.0.0", false},
        {true, without("hw.optional.avx512vl"), "23.0.0", false},
        {true, zero("hw.optional.avx512f"), "23.0.0", false},
        {true, zero("hw.optional.avx512dq"), "23.0.0", false},
        {true, zero("hw.optional.avx512bw"), "23.0.0", false},
        {true, zero("hw.optional.avx512vl"), "23.0.0", false},
    };
    for (const Case &c : cases) {
        auto flag = [&](const char *name, int *value) {
            const auto it = c.flags.find(name);
            if (it == c.flags.end()) return false;
            *value = it->second;
            return true;
        };
        EXPECT_EQ(macos_avx512_usable(c.avx2, flag, c.release), c.avx512)
            << (c.release ? c.release : "(none)") << " AVX2 " << c.avx2 << ", " << c.flags.size() << " flags";
    }
}

t_int *copy_any(t_int *w) { return w + 1; }
t_int *copy_avx2(t_int *w) { return w + 2; }
t_int *copy_avx512(t_int *w) { return w + 3; }

// pick() told about a CPU: the widest copy it runs, and AVX2 where the
// routine has no AVX-512 copy of its own.
TEST(CpuCheck, PickChoosesTheCopyTheCpuRuns) {
    const struct Case {
        CpuRuns cpu;
        t_perfroutine avx512, expected;
    } cases[] = {
        {{false, false}, copy_avx512, copy_any},   {{true, false}, copy_avx512, copy_avx2},
        {{true, true}, copy_avx512, copy_avx512},  {{true, true}, copy_avx2, copy_avx2},
        {{false, false}, copy_avx2, copy_any},     {{true, false}, copy_avx2, copy_avx2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pick(copy_any, copy_avx2, c.avx512, c.cpu), c.expected)
            << "AVX2 " << c.cpu.avx2 << " AVX-512 " << c.cpu.avx512 << (c.avx512 == copy_avx2 ? ", no AVX-512 copy" : "");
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
    EXPECT_EQ(this_cpu().avx2, f.count("avx2") == 1);
#if OVEL_AVX512
    EXPECT_EQ(cpu_has_avx512(), f.count("avx512f") + f.count("avx512dq") + f.count("avx512bw") + f.count("avx512vl") == 4);
    EXPECT_EQ(this_cpu().avx512, cpu_has_avx512());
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
