// ovel2ambix~ and ambix2ovel~ on the test host: setup and creation, the
// conversion against SN3D real spherical harmonics computed here from their
// definition (associated Legendre functions without the Condon-Shortley
// phase, ACN order), the exact bits of every outlet, NaN on one inlet,
// shared buffers and the round trip.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "records.h"

using host::Arg;
using host::Object;
using test::bits;
using test::Buffers;
using test::same_bits;

namespace {

using Block = std::vector<std::vector<float>>;

// ---------------------------------------------------------------- harmonics

// SN3D real spherical harmonic of degree n and order m at (az, el), in
// radians: sqrt((2 - [m = 0]) (n-|m|)! / (n+|m|)!) P(n,|m|)(sin el) times
// cos(m az) or sin(|m| az), P without the Condon-Shortley phase.
double legendre(int n, int m, double x) { // P(n,m)(x), m >= 0, by the usual recurrences
    double pmm = 1;
    for (int k = 1; k <= m; ++k) pmm *= (2 * k - 1) * std::sqrt(1 - x * x);
    if (n == m) return pmm;
    double p1 = x * (2 * m + 1) * pmm, p0 = pmm;
    for (int l = m + 2; l <= n; ++l) {
        const double p = ((2 * l - 1) * x * p1 - (l + m - 1) * p0) / (l - m);
        p0 = p1;
        p1 = p;
    }
    return p1;
}
double factorial(int k) { return k <= 1 ? 1 : k * factorial(k - 1); }
double sn3d(int acn, double az, double el) {
    const int n = (int)std::floor(std::sqrt((double)acn) + 1e-9), m = acn - n * n - n, a = std::abs(m);
    const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * factorial(n - a) / factorial(n + a));
    return norm * legendre(n, a, std::sin(el)) * (m >= 0 ? std::cos(a * az) : std::sin(a * az));
}

TEST(Sn3dHarmonics, KnownValues) {
    // ACN 1..3 at first order: Y, Z, X of a unit vector; SN3D keeps W at 1.
    EXPECT_DOUBLE_EQ(sn3d(0, 1.0, 0.3), 1.0);
    EXPECT_DOUBLE_EQ(sn3d(1, 0.4, 0.3), std::sin(0.4) * std::cos(0.3));
    EXPECT_DOUBLE_EQ(sn3d(2, 0.4, 0.3), std::sin(0.3));
    EXPECT_DOUBLE_EQ(sn3d(3, 0.4, 0.3), std::cos(0.4) * std::cos(0.3));
    // ACN 6 = (3 sin^2 el - 1) / 2; ACN 7 = sqrt 3 cos az sin el cos el.
    EXPECT_NEAR(sn3d(6, 0.4, 0.3), (3 * std::pow(std::sin(0.3), 2) - 1) / 2, 1e-15);
    EXPECT_NEAR(sn3d(7, 0.4, 0.3), std::sqrt(3.0) * std::cos(0.4) * std::sin(0.3) * std::cos(0.3), 1e-15);
}

// ---------------------------------------------------------------- the orders

struct Shape {
    int order, ours, acns;
    std::vector<int> acn_of; // the ACN channel of each of our channels, in outlet order
};
const Shape shapes[] = {
    {1, 4, 4, {0, 3, 1, 2}},                 // W X Y Z
    {2, 5, 9, {0, 3, 1, 8, 4}},              // W X Y U V
    {3, 7, 16, {0, 3, 1, 8, 4, 15, 9}},      // W X Y U V P Q
};
const Shape &shape(int order) { return shapes[order - 1]; }

// The factor from each of our channels to its ACN channel, computed here.
double to_ambix_factor(int acn) {
    switch (acn) {
    case 0: return 1 / 0.707;
    case 4: case 8: return std::sqrt(3.0) / 2;
    case 9: case 15: return std::sqrt(0.625);
    default: return 1;
    }
}
double to_ovel_factor(int acn) {
    switch (acn) {
    case 0: return 0.707;
    case 4: case 8: return 1.154700538379251529018; // 2 / sqrt 3, nearest double
    case 9: case 15: return 1.264911064067351732800; // sqrt(8/5), nearest double
    default: return 1;
    }
}

TEST(AmbixFactors, NearestDoublesOfTheirValues) {
    // 2 / sqrt 3 and sqrt(8/5): within an ulp of what sqrt gives, each the
    // inverse of its partner to within rounding.
    EXPECT_NEAR(to_ovel_factor(4), 2 / std::sqrt(3.0), 2.3e-16);
    EXPECT_NEAR(to_ovel_factor(9), std::sqrt(1.6), 2.3e-16);
    EXPECT_EQ(to_ambix_factor(0), 1000.0 / 707.0);
    for (int acn : {0, 4, 9}) EXPECT_NEAR(to_ambix_factor(acn) * to_ovel_factor(acn), 1.0, 3e-16);
}

// Runs a converter of an order on inlet samples (one vector per inlet),
// in buffers of its own; `share` names, for each outlet, the inlet whose
// buffer it shares (-1: its own).
Block run(const std::string &cls, int order, const Block &in, std::vector<int> share = {}) {
    Object x(cls, {(float)order});
    const int I = (int)in.size(), O = x.outlets(), n = (int)in[0].size();
    EXPECT_EQ(x.inlets(), I);
    Buffers b(I + O, n);
    for (int i = 0; i < I; ++i) std::copy(in[i].begin(), in[i].end(), b[i]);
    std::vector<t_sample *> p = b.ptrs();
    for (int o = 0; o < (int)share.size(); ++o)
        if (share[o] >= 0) p[I + o] = p[share[o]];
    auto chain = x.dsp(p, n);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain.at(0).count, I + O + 2);
    EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
    EXPECT_TRUE(b.guards_intact());
    Block out;
    for (int o = 0; o < O; ++o) out.emplace_back(p[I + o], p[I + o] + n);
    return out;
}

// What [ovelpan~ order] puts out for S at a message direction (turns; el
// as the panner reads it, 0 for none), after a first block that brings its
// steering memory to rest.
Block pan(int order, const std::vector<float> &S, float az, float el) {
    Object p("ovelpan~", {(float)order});
    p.send("az", {az});
    p.send("el", {el});
    const int n = (int)S.size(), O = p.outlets();
    Buffers b(3 + O, n);
    std::copy(S.begin(), S.end(), b[0]);
    std::fill(b[1], b[1] + n, 0.0f);
    std::fill(b[2], b[2] + n, 0.0f);
    auto chain = p.dsp(b.ptrs(), n);
    chain.at(0).run();
    std::fill(b[1], b[1] + n, 0.0f);
    std::fill(b[2], b[2] + n, 0.0f);
    std::copy(S.begin(), S.end(), b[0]);
    chain.at(0).run();
    Block out;
    for (int o = 0; o < O; ++o) out.emplace_back(b[3 + o], b[3 + o] + n);
    return out;
}

// Directions: azimuth in turns, elevation as the panner reads it (0: none).
struct Direction {
    float az, el;
};
const Direction directions[] = {{0, 0}, {0.125f, 0}, {0.3f, 0}, {-0.4f, 0}, {0.7f, 0.5f},
                                {0.1f, 0.8f}, {0.55f, 0.2f}, {0.9f, 1.0f}, {0.3f, 0.03f}};

// The panner's angles: in radians, rounded to float.
constexpr double pi = 3.14159265358979323846;
double radians_az(const Direction &d) { return (double)(float)((double)(d.az + d.az) * pi); }
double radians_el(const Direction &d) { return d.el == 0 ? 0 : (double)(float)((d.el - 0.5) * pi); }

std::vector<float> source(int n, unsigned seed) { return test::mixed_samples(n, seed, false); }

class Converter : public ::testing::TestWithParam<int> {};

// [ovelpan~ N] into [ovel2ambix~ N]: each channel that our set carries is
// S times its SN3D harmonic, the others are +0.0.
TEST_P(Converter, PannerThroughOvel2ambixGivesSn3dHarmonics) {
    const Shape &s = shape(GetParam());
    const int n = 37; // groups of four and a tail
    for (const Direction &d : directions) {
        const std::vector<float> S = source(n, 7);
        const Block a = run("ovel2ambix~", s.order, pan(s.order, S, d.az, d.el));
        ASSERT_EQ((int)a.size(), s.acns);
        for (int acn = 0; acn < s.acns; ++acn) {
            bool carried = false;
            for (int c : s.acn_of) carried |= c == acn;
            for (int k = 0; k < n; ++k) {
                if (!carried) {
                    EXPECT_EQ(bits(a[acn][k]), 0u) << "ACN " << acn;
                    continue;
                }
                const double y = S[k] * sn3d(acn, radians_az(d), radians_el(d));
                EXPECT_NEAR(a[acn][k], y, 1e-6 * std::fabs(S[k]))
                    << "order " << s.order << " ACN " << acn << " az " << d.az << " el " << d.el;
            }
        }
    }
}

// S times each harmonic into [ambix2ovel~ N] gives what [ovelpan~ N] gives
// for S at that direction; W to the bit (ACN 0 is S itself). At orders 2
// and 3 the channels that our horizontal sets lack carry their harmonics
// too (with a height), and are dropped: the sectoral ones alone give U to Q.
TEST_P(Converter, Sn3dHarmonicsThroughAmbix2ovelGiveThePanner) {
    const Shape &s = shape(GetParam());
    const int n = 23;
    for (const Direction &d : directions) {
        const std::vector<float> S = source(n, 11);
        Block in(s.acns, std::vector<float>(n));
        for (int acn = 0; acn < s.acns; ++acn)
            for (int k = 0; k < n; ++k) in[acn][k] = (float)(S[k] * sn3d(acn, radians_az(d), radians_el(d)));
        const Block ours = run("ambix2ovel~", s.order, in), panned = pan(s.order, S, d.az, d.el);
        ASSERT_EQ((int)ours.size(), s.ours);
        for (int k = 0; k < n; ++k) {
            EXPECT_TRUE(same_bits(panned[0][k], ours[0][k]));
            for (int o = 1; o < s.ours; ++o)
                EXPECT_NEAR(ours[o][k], panned[o][k], 1e-6 * std::fabs(S[k])) << "outlet " << o;
        }
    }
}

// Every outlet's bits, for samples of every kind (NaN, infinities, signed
// zeros, denormals, huge values): one inlet sample widened to double, times
// the factor computed above, narrowed once; a factor 1 an exact copy (a
// NaN's bits included); a channel with no counterpart +0.0.
TEST_P(Converter, EveryOutletIsOneProductRoundedOnce) {
    const Shape &s = shape(GetParam());
    for (int n : {1, 3, 4, 64, 67, 1024}) { // (from 256 on, either direction)
        Block ours(s.ours), acn(s.acns);
        for (int i = 0; i < s.ours; ++i) ours[i] = test::mixed_samples(n, 100 + i);
        for (int i = 0; i < s.acns; ++i) acn[i] = test::mixed_samples(n, 200 + i);
        // a NaN with a payload of its own, which a copy must keep
        ours[1][0] = acn[3][0] = test::from_bits(0x7fc12345u);
        const Block a = run("ovel2ambix~", s.order, ours), o = run("ambix2ovel~", s.order, acn);
        auto product = [](float x, double k) { return k == 1 ? x : (float)((double)x * k); };
        for (int k = 0; k < n; ++k) {
            for (int c = 0; c < s.acns; ++c) {
                int from = -1;
                for (int i = 0; i < s.ours; ++i)
                    if (s.acn_of[i] == c) from = i;
                const float want = from < 0 ? 0.0f : product(ours[from][k], to_ambix_factor(c));
                EXPECT_TRUE(same_bits(want, a[c][k])) << "ACN " << c << " sample " << k;
            }
            for (int i = 0; i < s.ours; ++i) {
                const int c = s.acn_of[i];
                EXPECT_TRUE(same_bits(product(acn[c][k], to_ovel_factor(c)), o[i][k]))
                    << "outlet " << i << " sample " << k;
            }
        }
    }
}

// A NaN or an infinity on one inlet reaches only the outlets that read it.
TEST_P(Converter, NanOnOneInletReachesOnlyItsOutlets) {
    const Shape &s = shape(GetParam());
    const int n = 13;
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        const bool forward = cls == "ovel2ambix~";
        const int I = forward ? s.ours : s.acns;
        Block in(I);
        for (int i = 0; i < I; ++i) in[i] = source(n, 300 + i);
        const Block clean = run(cls, s.order, in);
        for (int bad = 0; bad < I; ++bad)
            for (float v : {test::nan_f, test::inf_f}) {
                Block dirty = in;
                std::fill(dirty[bad].begin(), dirty[bad].end(), v);
                const Block out = run(cls, s.order, dirty);
                for (int o = 0; o < (int)out.size(); ++o) {
                    // the inlet outlet o reads: its ACN forward, its own channel back
                    int from = -1;
                    if (forward) {
                        for (int i = 0; i < s.ours; ++i)
                            if (s.acn_of[i] == o) from = i;
                    } else {
                        from = s.acn_of[o];
                    }
                    for (int k = 0; k < n; ++k) {
                        if (from == bad) {
                            EXPECT_FALSE(std::isfinite(out[o][k])) << cls << " outlet " << o;
                            EXPECT_EQ(std::isnan(out[o][k]), std::isnan(v)) << cls << " outlet " << o;
                        } else
                            EXPECT_TRUE(same_bits(clean[o][k], out[o][k])) << cls << " inlet " << bad << " outlet " << o;
                    }
                }
            }
    }
}

// An outlet that shares an inlet's buffer, as Pd hands them out: the same
// results as in buffers of their own.
TEST_P(Converter, SharedBuffersGiveTheSameResults) {
    const Shape &s = shape(GetParam());
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        const int I = cls == "ovel2ambix~" ? s.ours : s.acns, O = cls == "ovel2ambix~" ? s.acns : s.ours;
        for (int n : {5, 64}) {
            Block in(I);
            for (int i = 0; i < I; ++i) in[i] = test::mixed_samples(n, 400 + i);
            const Block alone = run(cls, s.order, in);
            // outlet o on inlet o, on inlet (o + 1) mod I, on inlet I - 1 - o
            for (int way = 0; way < 3; ++way) {
                std::vector<int> share(O, -1);
                for (int o = 0; o < std::min(I, O); ++o)
                    share[o] = way == 0 ? o : way == 1 ? (o + 1) % std::min(I, O) : std::min(I, O) - 1 - o;
                const Block shared = run(cls, s.order, in, share);
                for (int o = 0; o < O; ++o)
                    for (int k = 0; k < n; ++k)
                        EXPECT_TRUE(same_bits(alone[o][k], shared[o][k])) << cls << " way " << way << " outlet " << o;
            }
        }
    }
}

// Ours to AmbiX and back: copies stay exact, the others within one ulp.
TEST_P(Converter, RoundTripWithinOneUlp) {
    const Shape &s = shape(GetParam());
    const int n = 200;
    Block ours(s.ours);
    for (int i = 0; i < s.ours; ++i) ours[i] = source(n, 500 + i);
    const Block back = run("ambix2ovel~", s.order, run("ovel2ambix~", s.order, ours));
    for (int i = 0; i < s.ours; ++i)
        for (int k = 0; k < n; ++k) {
            const float x = ours[i][k], y = back[i][k];
            if (to_ambix_factor(s.acn_of[i]) == 1)
                EXPECT_TRUE(same_bits(x, y));
            else
                EXPECT_TRUE(y == x || y == std::nextafter(x, INFINITY) || y == std::nextafter(x, -INFINITY))
                    << "outlet " << i << ": " << x << " came back as " << y;
        }
}

// A channel whose factor is 1 is a copy: any bit pattern passes unchanged,
// signalling NaNs (which a product would quiet), NaN payloads, subnormals
// and -0.0 among them, by groups of four and one by one, and from the
// block's end in a shared buffer. (The unit suite runs each build's copies
// of the routine: the AVX2 one here, the one for any CPU in its scalar and
// generic builds.)
TEST_P(Converter, FactorOneChannelsPassEveryBitPattern) {
    const Shape &s = shape(GetParam());
    const uint32_t special[] = {0x7f800001, 0xff800001, 0x7fa00000, 0xffbfffff, 0x7fc00000, 0xffc12345,
                                0x00000001, 0x807fffff, 0x80000000, 0x7f800000, 0xff800000, 0x00400000};
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        const bool forward = cls == "ovel2ambix~";
        const int I = forward ? s.ours : s.acns, O = forward ? s.acns : s.ours;
        for (int n : {1, 7, 64, 300}) {
            std::mt19937 rng(n * 31 + s.order);
            Block in(I, std::vector<float>(n));
            for (auto &ch : in)
                for (float &v : ch) v = test::from_bits(rng() % 3 ? (uint32_t)rng() : special[rng() % 12]);
            for (bool shared : {false, true}) {
                std::vector<int> share;
                if (shared)
                    for (int o = 0; o < O; ++o) share.push_back(o < I ? I - 1 - o : -1);
                const Block out = run(cls, s.order, in, share);
                for (int i = 0; i < s.ours; ++i) {
                    if (to_ambix_factor(s.acn_of[i]) != 1) continue;
                    const int from = forward ? i : s.acn_of[i], to = forward ? s.acn_of[i] : i;
                    for (int k = 0; k < n; ++k)
                        ASSERT_TRUE(same_bits(in[from][k], out[to][k]))
                            << cls << " block " << n << (shared ? " shared" : "") << " outlet " << to << " sample " << k;
                }
            }
        }
    }
}

TEST_P(Converter, BlockOfZeroWritesNothing) {
    const Shape &s = shape(GetParam());
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        Object x(cls, {(float)s.order});
        Buffers b(x.inlets() + x.outlets(), 0);
        auto chain = x.dsp(b.ptrs(), 0);
        EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
        EXPECT_TRUE(b.guards_intact());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, Converter, ::testing::Values(1, 2, 3));

// ---------------------------------------------------------------- class

TEST(ConverterSetup, RegistersTheClassAndPostsItsBannerOnce) {
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        t_class *c = host::load(host::plugin_dir(), cls);
        EXPECT_EQ(c->size, sizeof(ConverterRecord));
        EXPECT_EQ(c->flags, test::multichannel_flags());
        EXPECT_NE(c->destructor, nullptr); // it frees the -m form's buffer of zeros
        EXPECT_EQ(c->args, std::vector<t_atomtype>{A_GIMME});
        ASSERT_EQ(c->methods.size(), 1u);
        EXPECT_EQ(host::find_method(c, "dsp")->args, std::vector<t_atomtype>{A_CANT});
        EXPECT_EQ(c->signal_onset, (int)offsetof(ConverterRecord, scalar_in));
        int banners = 0;
        for (const std::string &line : host::console()) banners += line.rfind("[" + cls + "] v. 1 for Pd", 0) == 0;
        EXPECT_EQ(banners, 1) << cls;
        Object x(cls);
        EXPECT_FALSE(x.send("dsp")); // no message reaches the dsp method
    }
}

// The order as the panner reads its own: truncated toward zero, anything but
// 2 or 3 is 1, huge values and NaN included; a word fails the creation.
TEST(ConverterCreation, OrderFromTheArgument) {
    const float inf = test::inf_f;
    const struct {
        std::vector<Arg> args;
        int order;
    } cases[] = {
        {{}, 1}, {{0.0f}, 1}, {{1.0f}, 1}, {{1.99f}, 1}, {{2.0f}, 2}, {{2.9f}, 2}, {{3.0f}, 3},
        {{3.999f}, 3}, {{4.0f}, 1}, {{-2.0f}, 1}, {{-3.0f}, 1}, {{1e30f}, 1}, {{-1e30f}, 1},
        {{3e9f}, 1}, {{inf}, 1}, {{-inf}, 1}, {{test::nan_f}, 1}, {{2.0f, 3.0f}, 2},
    };
    for (const auto &c : cases)
        for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
            Object x(cls, c.args);
            ASSERT_TRUE(x.created());
            const Shape &s = shape(c.order);
            EXPECT_EQ(x.as<ConverterRecord>().order, c.order) << cls;
            EXPECT_EQ(x.inlets(), cls == "ovel2ambix~" ? s.ours : s.acns) << cls;
            EXPECT_EQ(x.outlets(), cls == "ovel2ambix~" ? s.acns : s.ours) << cls;
        }
    EXPECT_FALSE(Object("ovel2ambix~", {"three"}).created());
    EXPECT_FALSE(Object("ambix2ovel~", {"three"}).created());
}

// A float to the left inlet lands in scalar_in, and the order stays.
TEST(ConverterCreation, FloatToLeftInletLandsInScalarIn) {
    for (const std::string cls : {"ovel2ambix~", "ambix2ovel~"}) {
        Object x(cls, {3.0f});
        x.send_float(0.25f);
        EXPECT_EQ(x.as<ConverterRecord>().scalar_in, 0.25f);
        EXPECT_EQ(x.as<ConverterRecord>().order, 3);
    }
}

}  // namespace
