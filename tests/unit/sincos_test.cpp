// The vector sine and cosine (common/sincos.h) called directly, in both its
// builds (two lanes at a time, and four with AVX2 where the CPU has it, and
// eight with AVX-512),
// against libm: every float it keeps is libm's double rounded to float, bit
// for bit, and it hands back the lanes it cannot vouch for.

#include "../../common/sincos.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Everything the routines say about four angles.
struct Four {
    double s[4], c[4];     // sincos_4's doubles
    bool untrusted[4], redo[4];
    float fs[4], fc[4];    // sincos32_4: libm's floats in the lanes to redo
    float gs[4], gc[4];    // its second form
    bool inexact[4];       // the lanes that form adds to `inexact`
    bool halves_agree = true; // eight lanes: the four angles, then reversed
};

// The panner's harmonics k·az, k = 1 .. 3, of four azimuths.
struct Harmonics {
    float s[3][4], c[3][4];
    bool inexact[4];
    bool halves_agree = true;
};

// The eight-lane routines (AVX-512) take the four angles and then the same
// four in reverse order; the results' halves must agree bit for bit. Gives
// the lower half.
template <class V8, class V4 = decltype(__builtin_shufflevector(V8{}, V8{}, 0, 1, 2, 3))>
[[gnu::always_inline]] inline V4 lower_half(V8 v, bool &agree) {
    const V4 lo = __builtin_shufflevector(v, v, 0, 1, 2, 3), hi = __builtin_shufflevector(v, v, 7, 6, 5, 4);
    agree = agree && std::memcmp(&lo, &hi, sizeof lo) == 0;
    return lo;
}

template <int V> [[gnu::always_inline]] inline Four four(const double *x) {
    doubles4 vx, s, c;
    std::memcpy(&vx, x, sizeof vx);
    longs4 untrusted, redo, inexact = {};
    floats4 fs, fc, gs, gc;
    sincos32_4<V>(vx, fs, fc);
    Four r;
    if constexpr (V == 8) {
        const doubles8 x8 = __builtin_shufflevector(vx, vx, 0, 1, 2, 3, 3, 2, 1, 0);
        doubles8 s8, c8;
        longs8 untrusted8, redo8, inexact8 = {};
        floats8 gs8, gc8;
        sincos_4<V>(x8, s8, c8, untrusted8, redo8);
        sincos32_4<V>(x8, gs8, gc8, inexact8);
        bool &a = r.halves_agree;
        s = lower_half(s8, a), c = lower_half(c8, a), untrusted = lower_half(untrusted8, a);
        redo = lower_half(redo8, a), inexact = lower_half(inexact8, a);
        gs = lower_half(gs8, a), gc = lower_half(gc8, a);
    } else {
        sincos_4<V>(vx, s, c, untrusted, redo);
        sincos32_4<V>(vx, gs, gc, inexact);
    }
    for (int l = 0; l < 4; ++l) {
        r.s[l] = s[l], r.c[l] = c[l];
        r.untrusted[l] = untrusted[l] != 0, r.redo[l] = redo[l] != 0;
        r.fs[l] = fs[l], r.fc[l] = fc[l], r.gs[l] = gs[l], r.gc[l] = gc[l];
        r.inexact[l] = inexact[l] != 0;
    }
    return r;
}

template <int V> [[gnu::always_inline]] inline Harmonics harmonics(const double *az) {
    doubles4 va;
    std::memcpy(&va, az, sizeof va);
    floats4 s[3], c[3];
    longs4 inexact = {};
    Harmonics r;
    if constexpr (V == 8) {
        floats8 s8[3], c8[3];
        longs8 inexact8 = {};
        harmonics_4<3, V>(__builtin_shufflevector(va, va, 0, 1, 2, 3, 3, 2, 1, 0), s8, c8, inexact8);
        for (int k = 0; k < 3; ++k)
            s[k] = lower_half(s8[k], r.halves_agree), c[k] = lower_half(c8[k], r.halves_agree);
        inexact = lower_half(inexact8, r.halves_agree);
    } else {
        harmonics_4<3, V>(va, s, c, inexact);
    }
    for (int l = 0; l < 4; ++l) {
        for (int k = 0; k < 3; ++k) r.s[k][l] = s[k][l], r.c[k][l] = c[k][l];
        r.inexact[l] = inexact[l] != 0;
    }
    return r;
}

Four four_generic(const double *x) { return four<2>(x); }
Harmonics harmonics_generic(const double *az) { return harmonics<2>(az); }
#if OVEL_X86
__attribute__((target("avx2"))) Four four_avx2(const double *x) { return four<4>(x); }
__attribute__((target("avx2"))) Harmonics harmonics_avx2(const double *az) { return harmonics<4>(az); }
#endif
#if OVEL_AVX512
__attribute__((target(OVEL_AVX512_TARGET))) Four four_avx512(const double *x) { return four<8>(x); }
__attribute__((target(OVEL_AVX512_TARGET))) Harmonics harmonics_avx512(const double *az) { return harmonics<8>(az); }
#endif

struct Build {
    const char *name;
    Four (*four)(const double *);
    Harmonics (*harmonics)(const double *);
};

// The builds this CPU can run.
std::vector<Build> builds() {
    std::vector<Build> b = {{"two lanes", four_generic, harmonics_generic}};
#if OVEL_X86
    if (cpu_has_avx2()) b.push_back({"AVX2, four lanes", four_avx2, harmonics_avx2});
#endif
#if OVEL_AVX512
    if (cpu_has_avx512()) b.push_back({"AVX-512, eight lanes", four_avx512, harmonics_avx512});
#endif
    return b;
}

// The angles in groups of four, padded with zeros.
std::vector<double> padded(std::vector<double> x) {
    while (x.size() % 4) x.push_back(0.0);
    return x;
}

// Checks every lane of every group of four: the floats of both forms of
// sincos32_4 against libm, the lanes handed back, and that every lane it
// does not hand back is a double that rounds to libm's float. Returns the
// number of lanes handed back.
int check_angles(const Build &b, const std::vector<double> &angles) {
    const std::vector<double> x = padded(angles);
    int redone = 0;
    for (size_t g = 0; g < x.size(); g += 4) {
        const Four r = b.four(&x[g]);
        EXPECT_TRUE(r.halves_agree) << b.name;
        for (int l = 0; l < 4; ++l) {
            const double a = x[g + l];
            SCOPED_TRACE(testing::Message() << b.name << ", angle " << std::hexfloat << a);
            const float ls = sin32(a), lc = cos32(a);
            EXPECT_EQ(bits(r.fs[l]), bits(ls));
            EXPECT_EQ(bits(r.fc[l]), bits(lc));
            EXPECT_EQ(r.inexact[l], r.redo[l]);
            EXPECT_TRUE(!r.untrusted[l] || r.redo[l]);
            if (!r.redo[l]) {
                EXPECT_EQ(bits((float)r.s[l]), bits(ls));
                EXPECT_EQ(bits((float)r.c[l]), bits(lc));
                EXPECT_EQ(bits(r.gs[l]), bits(ls));
                EXPECT_EQ(bits(r.gc[l]), bits(lc));
            }
            redone += r.redo[l];
        }
    }
    return redone;
}

// Float angles as the panner forms them from azimuth steering values in
// turns, and their exact doubles and triples (its harmonics).
std::vector<double> steering_angles(int count, unsigned seed, float turns) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-turns, turns);
    std::vector<double> x;
    for (int i = 0; i < count; ++i) {
        const float a = value(rng);
        const double A = (float)((double)(a + a) * pi);
        for (int k = 1; k <= 3; ++k) x.push_back(k * A);
    }
    return x;
}

TEST(VectorSincos, OrdinaryAnglesGiveLibmsFloats) {
    const std::vector<double> fixed = {0.0,   -0.0,  0.5,  -0.5,      1.0,       pi / 6,    pi / 4, pi / 3,
                                       pi / 2, pi,   -pi,  3 * pi / 2, 2 * pi,    -2 * pi,   10.0,   -100.0,
                                       1e-3,  -1e-7, 0x1p-29, 12345.678, -98765.4321, 1e6};
    for (const Build &b : builds()) {
        check_angles(b, fixed);
        const std::vector<double> x = steering_angles(100000, 7, 4.f);
        const int redone = check_angles(b, x);
        // It hands back about one angle in 8000; the check above holds
        // however many it hands back, so this one sees that it keeps most.
        EXPECT_LT(redone, (int)x.size() / 1000) << b.name;
    }
}

// Float angles nearest to the zeros of sin and cos of k·az (multiples of
// π/(2k)), and a few floats on either side: the results there are small, so
// a relative error weighs most.
std::vector<float> azimuths_near_zeros() {
    std::vector<float> az;
    for (int k = 1; k <= 3; ++k)
        for (int m = -24; m <= 24; ++m) {
            float a = (float)(m * pi / (2 * k));
            for (int step = 0; step < 4; ++step) a = std::nextafter(a, -INFINITY);
            for (int step = 0; step < 9; ++step, a = std::nextafter(a, INFINITY)) az.push_back(a);
        }
    return az;
}

TEST(VectorSincos, AnglesNearTheZerosOfTheHarmonics) {
    const std::vector<float> az = azimuths_near_zeros();
    std::vector<double> kaz;
    for (float a : az)
        for (int k = 1; k <= 3; ++k) kaz.push_back(k * (double)a);
    for (const Build &b : builds()) {
        check_angles(b, kaz);
        // The harmonics from the angle-sum formulas: every lane not handed
        // back is libm's, harmonic by harmonic.
        for (size_t g = 0; g + 4 <= az.size(); g += 4) {
            const double x[4] = {az[g], az[g + 1], az[g + 2], az[g + 3]};
            const Harmonics h = b.harmonics(x);
            EXPECT_TRUE(h.halves_agree) << b.name;
            for (int l = 0; l < 4; ++l) {
                if (h.inexact[l]) continue;
                for (int k = 1; k <= 3; ++k) {
                    SCOPED_TRACE(testing::Message() << b.name << ", az " << std::hexfloat << x[l] << ", k " << k);
                    EXPECT_EQ(bits(h.s[k - 1][l]), bits(sin32(k * x[l])));
                    EXPECT_EQ(bits(h.c[k - 1][l]), bits(cos32(k * x[l])));
                }
            }
        }
    }
}

TEST(VectorSincos, HarmonicsOfSteeringAnglesAreLibms) {
    for (const Build &b : builds()) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> value(-4.f, 4.f);
        int handed_back = 0, lanes = 0;
        for (int g = 0; g < 20000; ++g) {
            double x[4];
            for (double &a : x) {
                const float v = value(rng);
                a = (float)((double)(v + v) * pi);
            }
            const Harmonics h = b.harmonics(x);
            EXPECT_TRUE(h.halves_agree) << b.name;
            for (int l = 0; l < 4; ++l, ++lanes) {
                handed_back += h.inexact[l];
                if (h.inexact[l]) continue;
                for (int k = 1; k <= 3; ++k) {
                    SCOPED_TRACE(testing::Message() << b.name << ", az " << std::hexfloat << x[l] << ", k " << k);
                    ASSERT_EQ(bits(h.s[k - 1][l]), bits(sin32(k * x[l])));
                    ASSERT_EQ(bits(h.c[k - 1][l]), bits(cos32(k * x[l])));
                }
            }
        }
        EXPECT_LT(handed_back, lanes / 100) << b.name;
    }
}

// Which lanes are handed back, and why: beyond the reduction's range
// (|x|·2/π at 2^20 or more), not finite, or a reduced angle so small that
// its relative error could matter; not ±0, whose results are exact.
TEST(VectorSincos, LargeAndNonFiniteAnglesAreHandedBackToLibm) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double limit = 0x1p20 * (pi / 2); // about 1.65 million
    struct Case {
        double x;
        bool untrusted;
    } cases[] = {
        {0.0, false},
        {-0.0, false},
        {std::nextafter(limit, 0.0) - 1.0, false},
        {-(std::nextafter(limit, 0.0) - 1.0), false},
        {limit + 1.0, true},
        {-(limit + 1.0), true},
        {1e7, true},
        {-3e15, true},
        {1e30, true},
        {FLT_MAX, true},
        {-FLT_MAX, true},
        {DBL_MAX, true},
        {inf, true},
        {-inf, true},
        {nan, true},
        {-nan, true},
        {0x1p-31, true},          // tiny, not 0: its relative error is not bounded
        {-0x1p-40, true},
        {FLT_TRUE_MIN, true},
        {0x1p-29, false},
        {3.0, false},
        {pi, true},               // the double nearest π reduces to about 1.2e-16
        {(float)pi, false},       // the float nearest π, to about 8.7e-8
    };
    for (const Build &b : builds()) {
        std::vector<double> x;
        for (const Case &c : cases) x.push_back(c.x);
        check_angles(b, x);
        const std::vector<double> p = padded(x);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Four r = b.four(&p[i / 4 * 4]);
            SCOPED_TRACE(testing::Message() << b.name << ", angle " << std::hexfloat << cases[i].x);
            EXPECT_EQ(r.untrusted[i % 4], cases[i].untrusted);
        }
        // ±0: the doubles themselves are exact, the zero's sign included.
        const double zeros[4] = {0.0, -0.0, 0.0, -0.0};
        const Four z = b.four(zeros);
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(std::signbit(z.s[l]), std::signbit(zeros[l]));
            EXPECT_EQ(z.c[l], 1.0);
            EXPECT_FALSE(z.redo[l]);
        }
    }
}

// Angles whose libm double lies within half the window of a point halfway
// between two floats: the routine's own double, a few ulps from it, lies
// within the window, so the lane must be handed back, whatever its float.
TEST(VectorSincos, DoublesNearAFloatRoundingBoundaryAreHandedBack) {
    constexpr uint64_t low_bits = (uint64_t(1) << 29) - 1, halfway = uint64_t(1) << 28;
    auto near_boundary = [&](double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        const uint64_t low = u & low_bits;
        const uint64_t d = low > halfway ? low - halfway : halfway - low;
        return v != 0 && d < (uint64_t)window / 2;
    };
    const std::vector<double> x = steering_angles(400000, 3, 4.f);
    std::vector<double> found;
    for (double a : x)
        if (near_boundary(std::sin(a)) || near_boundary(std::cos(a))) found.push_back(a);
    ASSERT_GT(found.size(), 20u); // about one in 2^15 of sines and cosines each
    const std::vector<double> p = padded(found);
    for (const Build &b : builds())
        for (size_t g = 0; g < p.size(); g += 4) {
            const Four r = b.four(&p[g]);
            for (int l = 0; l < 4; ++l) {
                if (g + l >= found.size()) break;
                SCOPED_TRACE(testing::Message() << b.name << ", angle " << std::hexfloat << p[g + l]);
                EXPECT_TRUE(r.redo[l]);
                EXPECT_TRUE(r.inexact[l]);
                EXPECT_EQ(bits(r.fs[l]), bits(sin32(p[g + l])));
                EXPECT_EQ(bits(r.fc[l]), bits(cos32(p[g + l])));
            }
        }
}

} // namespace
