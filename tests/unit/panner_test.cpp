// ovelpan~ on the test host: messages, the steering rule and the three
// encoders, against fixed expectations and, bit for bit, against an
// independent implementation. (Setup and creation: objects_test.cpp.)

#include <cstddef>
#include <string>

#include "common.h"
#include "records.h"
#include "reference.h"

using host::Arg;
using host::Object;
using test::Buffers;
using test::nan_f;
using test::inf_f;
using test::same_bits;

namespace {

constexpr double pi = 3.141592653589793;

TEST(PannerCreation, SymbolArgumentFailsAsInPd) {
    Object x("ovelpan~", {"three"});
    EXPECT_FALSE(x.created());
    EXPECT_EQ(host::console().back(), "error: ovelpan~: bad arguments: the order is a number (1, 2 or 3), not 'three'");
    Object m("ovelpan~", {"-m", "three"});
    EXPECT_FALSE(m.created());
    Object extra("ovelpan~", {2.f, "three"}); // further arguments are ignored, as Pd does
    EXPECT_TRUE(extra.created());
}

TEST(PannerMessages, AzAndElConvertOnceToRadians) {
    Object x("ovelpan~", {1.0f});
    const PannerRecord &r = x.as<PannerRecord>();
    struct { float a; double rad; } az[] = {
        {0.25f, pi / 2}, {1.0f, 2 * pi}, {-0.25f, -pi / 2}, {0.125f, pi / 4}, {1e30f, 2.0 * (double)1e30f * pi}};
    for (auto c : az) {
        ASSERT_TRUE(x.send("az", {c.a}));
        ref::Panner want;
        want.az(c.a);
        EXPECT_EQ(r.az_rad, want.az_rad) << c.a;
        EXPECT_DOUBLE_EQ(r.az_rad, c.rad);
    }
    ASSERT_TRUE(x.send("az"));
    EXPECT_EQ(r.az_rad, 0.0);

    struct { float e; double value, rad; } el[] = {
        {0.5f, 0.5, 0.0}, {1.0f, 1.0, pi / 2}, {0.0f, 0.0, -pi / 2}, {0.75f, 0.75, pi / 4}};
    for (auto c : el) {
        ASSERT_TRUE(x.send("el", {c.e}));
        ref::Panner want;
        want.el(c.e);
        EXPECT_EQ(r.el_value, c.value);
        EXPECT_EQ(r.el_rad, want.el_rad) << c.e;
        EXPECT_DOUBLE_EQ(r.el_rad, c.rad);
    }
    ASSERT_TRUE(x.send("el", {0.3f}));
    ASSERT_TRUE(x.send("el"));
    EXPECT_EQ(r.el_value, 0.0);
    EXPECT_EQ(r.el_rad, -pi / 2);

    // Infinite arguments are kept; NaN changes nothing.
    ASSERT_TRUE(x.send("az", {inf_f}));
    EXPECT_EQ(r.az_rad, (double)inf_f);
    ASSERT_TRUE(x.send("az", {0.25f}));
    ASSERT_TRUE(x.send("el", {0.75f}));
    ASSERT_TRUE(x.send("az", {nan_f}));
    ASSERT_TRUE(x.send("el", {nan_f}));
    EXPECT_EQ(r.az_rad, (double)0.5f * pi);
    EXPECT_EQ(r.el_value, 0.75);
    EXPECT_EQ(r.el_rad, 0.25 * pi);
    EXPECT_EQ(r.prev_az_sig, 0.0f);
    EXPECT_EQ(r.prev_el_sig, 0.0f);
}

// Messages that Pd refuses change nothing. A [dsp( message that Pd took
// would call the dsp method without signals: ASSERT, so that such a call is
// never made.
TEST(PannerMessages, RefusedMessagesChangeNothing) {
    Object x("ovelpan~", {3.0f});
    x.send("az", {0.3f});
    x.send("el", {0.6f});
    const auto bytes = [&] { // the whole record, as it lies in memory
        const char *p = (const char *)x.record();
        return std::vector<char>(p, p + sizeof(PannerRecord));
    };
    const std::vector<char> before = bytes();
    const std::pair<const char *, std::vector<Arg>> refused[] = {
        {"dsp", {}}, {"dsp", {1.0f}}, {"az", {"foo"}}, {"el", {"foo"}}, {"bogus", {1.0f}}, {"bogus", {}}};
    for (const auto &[selector, args] : refused) {
        ASSERT_FALSE(x.accepts(selector, args)) << selector;
        EXPECT_FALSE(x.send(selector, args)) << selector;
        EXPECT_EQ(bytes(), before) << selector;
    }
}

// A float to the left inlet lands in scalar_in as the record lays it out, and
// nowhere else: read through the record's own layout, not the offset the
// class declared.
TEST(PannerMessages, FloatToLeftInletLandsInScalarIn) {
    Object x("ovelpan~", {2.0f});
    x.send("az", {0.25f});
    x.send("el", {0.75f});
    const PannerRecord before = x.as<PannerRecord>();
    x.send_float(0.5f);
    const PannerRecord &r = x.as<PannerRecord>();
    EXPECT_EQ(r.scalar_in, 0.5f);
    EXPECT_EQ(x.scalar_in(), 0.5f);
    EXPECT_EQ(r.el_value, before.el_value);
    EXPECT_EQ(r.az_rad, before.az_rad);
    EXPECT_EQ(r.el_rad, before.el_rad);
    EXPECT_EQ(r.order, 2);
}

// ---------------------------------------------------------------- a panner on the host

// A panner with its own buffers: input, azimuth, elevation, then outlets.
class Panner {
public:
    Panner(int order) : x_("ovelpan~", {(float)order}), outlets_(ref::outlets_of_order(order)) {}
    Object &object() { return x_; }
    const PannerRecord &record() { return x_.as<PannerRecord>(); }
    int outlets() const { return outlets_; }

    // Runs one block; returns the outlets' samples.
    std::vector<std::vector<float>> run(const std::vector<float> &S, const std::vector<float> &a,
                                        const std::vector<float> &e) {
        const int n = (int)S.size();
        Buffers b(3 + outlets_, n);
        std::copy(S.begin(), S.end(), b[0]);
        std::copy(a.begin(), a.end(), b[1]);
        std::copy(e.begin(), e.end(), b[2]);
        auto chain = x_.dsp(b.ptrs(), n);
        EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
        EXPECT_TRUE(b.guards_intact());
        std::vector<std::vector<float>> out;
        for (int o = 0; o < outlets_; ++o) out.emplace_back(b[3 + o], b[3 + o] + n);
        return out;
    }
    std::vector<std::vector<float>> run_const(float S, float a, float e, int n) {
        return run(std::vector<float>(n, S), std::vector<float>(n, a), std::vector<float>(n, e));
    }

private:
    Object x_;
    int outlets_;
};

// What the independent implementation gives for one block, outlet by outlet.
std::vector<std::vector<float>> reference(int order, ref::Panner &r, const std::vector<float> &S,
                                          const std::vector<float> &a, const std::vector<float> &e) {
    const int n = (int)S.size();
    std::vector<std::vector<float>> want(ref::outlets_of_order(order), std::vector<float>(n));
    std::vector<float *> wp;
    for (auto &v : want) wp.push_back(v.data());
    ref::pan(order, r, S.data(), a.data(), e.data(), wp.data(), n);
    return want;
}

// Sample k of every outlet, bit for bit, against the independent encoding
// of S at direction d.
::testing::AssertionResult encodes(const std::vector<std::vector<float>> &y, int k, float S, ref::Direction d) {
    const int order = y.size() == 7 ? 3 : y.size() == 5 ? 2 : 1;
    float want[7];
    ref::encode(order, S, d, want);
    for (size_t o = 0; o < y.size(); ++o)
        if (auto r = same_bits(want[o], y[o][k]); !r)
            return r << " at outlet " << o + 1 << ", sample " << k << ", direction (" << d.az << ", " << d.el << ")";
    return ::testing::AssertionSuccess();
}

constexpr float down = (float)(-0.5 * pi); // elevation angle of a zero signal

class PannerOrder : public ::testing::TestWithParam<int> {};

TEST_P(PannerOrder, NewObjectFirstSampleIsStraightDownThenMessageSteeringAtZero) {
    Panner p(GetParam());
    const float S = 0.8f;
    auto y = p.run_const(S, 0.0f, 0.0f, 4);
    // sample 1: E = -pi/2 differs from the initial 0: signal steering, full
    EXPECT_TRUE(encodes(y, 0, S, {0.0f, down}));
    EXPECT_NEAR(y[1][0], 0.0f, 1e-7 * S);
    EXPECT_EQ(y[2][0], 0.0f);
    const bool first_order = GetParam() != 2 && GetParam() != 3;
    if (first_order) EXPECT_EQ(y[3][0], -S);
    // from sample 2: message steering, azimuth 0, horizontal
    for (int k = 1; k < 4; ++k) {
        EXPECT_TRUE(encodes(y, k, S, {0.0f, 0.0f}));
        for (int o = 1; o < p.outlets(); ++o) {
            const bool cosine = o % 2 == 1;
            if (first_order && o == 3)
                EXPECT_TRUE(same_bits(0.0f, y[3][k])) << "Z of a horizontal source";
            else
                EXPECT_TRUE(same_bits(cosine ? S : 0.0f, y[o][k])) << "outlet " << o + 1;
        }
    }
    EXPECT_EQ(p.record().prev_az_sig, 0.0f);
    EXPECT_EQ(p.record().prev_el_sig, down);
}

// Message directions, steering inlets at zero: (az, el) from the messages,
// from the second sample on (the first sees the elevation signal move).
TEST_P(PannerOrder, MessageDirections) {
    const int order = GetParam();
    struct Case { float az; float el; bool send_el; };
    for (Case c : {Case{0.25f, 0, false}, Case{0.5f, 0, false}, Case{0.125f, 0, false},
                   Case{0.0f, 0.75f, true}, Case{0.25f, 0.5f, true}, Case{0.3f, 1.0f, true},
                   Case{0.3f, 0.0f, true}, Case{-1.25f, 3.0f, true}}) {
        Panner p(order);
        p.object().send("az", {c.az});
        if (c.send_el) p.object().send("el", {c.el});
        ref::Panner r;
        r.az(c.az);
        if (c.send_el) r.el(c.el);
        // long enough for groups steered by messages and a tail sample by sample
        const float S = -0.6f;
        const int n = 67;
        auto y = p.run_const(S, 0.0f, 0.0f, n);
        for (int k = 1; k < n; ++k) EXPECT_TRUE(encodes(y, k, S, r.message_direction())) << c.az << " " << c.el;
    }
}

// A few directions where the result is known without formulas. Channels:
// 0 W, 1 X, 2 Y, then 3 Z at first order, or 3 U, 4 V, 5 P, 6 Q.
struct Known {
    int channel;
    double value, tolerance; // tolerance 0: exactly
};
struct KnownCase {
    const char *what;
    int order;
    const char *selector;
    float value;
    std::vector<Known> known;
};

TEST(PannerDirections, KnownValues) {
    const double r2 = 1 / std::sqrt(2.0);
    const KnownCase cases[] = {
        {"quarter turn: Y = S, U = -S, Q = -S, the rest near 0", 3, "az", 0.25f,
         {{2, 1, 0}, {3, -1, 0}, {6, -1, 0}, {1, 0, 1e-6}, {4, 0, 1e-6}, {5, 0, 1e-6}}},
        {"half turn: X = -S, U = S, P = -S", 3, "az", 0.5f, {{1, -1, 0}, {3, 1, 0}, {5, -1, 0}}},
        {"el 0.75: cos(el) powers 1/sqrt2, 1/2, 1/(2 sqrt2)", 3, "el", 0.75f,
         {{1, r2, 1e-6}, {3, 0.5, 1e-6}, {5, r2 / 2, 1e-6}, {2, 0, 0}}},
        {"straight up, first order: Z = S, X and Y near 0", 1, "el", 1.0f, {{3, 1, 0}, {1, 0, 1e-7}, {2, 0, 1e-7}}},
    };
    const float S = 1.0f;
    for (const KnownCase &c : cases) {
        Panner p(c.order);
        p.object().send(c.selector, {c.value});
        auto y = p.run_const(S, 0, 0, 2);
        for (const Known &k : c.known) {
            if (k.tolerance == 0)
                EXPECT_EQ(y[k.channel][1], (float)(k.value * S)) << c.what << ", channel " << k.channel;
            else
                EXPECT_NEAR(y[k.channel][1], k.value * S, k.tolerance) << c.what << ", channel " << k.channel;
        }
    }
}

// A horizontal source has no vertical component: Z = sin(0)·S, so 0 with S's
// sign, and NaN when S is NaN, under message and under azimuth-only steering.
TEST(PannerHorizontal, ZIsZeroTimesS) {
    Panner p(1);
    std::vector<float> S = {0.5f, -0.5f, nan_f, inf_f, 0.5f, -0.5f, nan_f};
    std::vector<float> a = {0, 0, 0, 0, 0.1f, 0.2f, 0.3f};  // message steering, then azimuth ramp
    std::vector<float> e(7, 0.5f);
    p.object().send("el", {0.0f});
    p.run_const(0, 0, 0.5f, 1); // settle: E = 0 stored
    auto y = p.run(S, a, e);
    for (int k = 0; k < 7; ++k) EXPECT_TRUE(same_bits(0.0f * S[k], y[3][k])) << k;
}

// The steering rule, sample by sample.
TEST_P(PannerOrder, SteeringRule) {
    const int order = GetParam();
    Panner p(order);
    p.object().send("az", {0.1f});
    p.run_const(1, 0.3f, 0.5f, 2); // settle the steering memory at (0.3, 0.5)
    const float S = 1.0f;
    ref::Panner r;
    r.az(0.1f);
    const ref::Direction msg = r.message_direction();
    const float A = ref::azimuth_angle(0.4f), E = ref::elevation_angle(0.6f);
    // 0: still → message; 1: az ramps → signal, horizontal; 2: az ramps;
    // 3: az holds → message; 4: el moves → signal, full at (A, E);
    // 5, 6: both hold → message
    std::vector<float> a = {0.3f, 0.35f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f};
    std::vector<float> e = {0.5f, 0.5f, 0.5f, 0.5f, 0.6f, 0.6f, 0.6f};
    auto y = p.run(std::vector<float>(7, S), a, e);
    const ref::Direction want[7] = {msg, {ref::azimuth_angle(0.35f), 0.0f}, {A, 0.0f}, msg, {A, E}, msg, msg};
    for (int k = 0; k < 7; ++k) EXPECT_TRUE(encodes(y, k, S, want[k]));
    EXPECT_EQ(p.record().prev_az_sig, A);
    EXPECT_EQ(p.record().prev_el_sig, E);

    // Carried across blocks and across a dsp rebuild: the first sample of the
    // next block compares with the last of this one.
    auto z = p.run_const(S, 0.4f, 0.6f, 2);
    EXPECT_TRUE(encodes(z, 0, S, msg));
    // A constant signal steers only the sample on which it arrives: a
    // quarter turn, horizontal.
    auto c = p.run_const(S, 0.25f, 0.6f, 3);
    EXPECT_TRUE(encodes(c, 0, S, {ref::azimuth_angle(0.25f), 0.0f}));
    EXPECT_NEAR(c[1][0], 0.0f, 1e-7);
    EXPECT_EQ(c[2][0], S);
    EXPECT_TRUE(encodes(c, 1, S, msg));
    EXPECT_TRUE(encodes(c, 2, S, msg));
}

// A change of the steering signal that vanishes when its angle is rounded to
// float counts as no change.
TEST(PannerSteering, ChangeThatRoundsAwayIsNoChange) {
    // a next-float step of the azimuth whose angle rounds to the same float
    float a0 = 0.7f, a1 = std::nextafter(a0, 1.0f);
    const auto A = ref::azimuth_angle;
    while (A(a1) != A(a0) && a1 < 1.0f) a0 = a1, a1 = std::nextafter(a1, 1.0f);
    ASSERT_NE(a0, a1);
    ASSERT_EQ(A(a0), A(a1));
    Panner p(1);
    p.object().send("az", {0.125f});
    p.run_const(1, a0, 0.5f, 2);
    auto y = p.run({1.0f}, {a1}, {0.5f});
    // message steering: az = pi/4, horizontal (no "el" given)
    EXPECT_TRUE(encodes(y, 0, 1.0f, {(float)(0.25 * pi), 0.0f}));
    EXPECT_TRUE(same_bits(0.0f, y[3][0]));
}

// A NaN steering sample is replaced by the previous angle: a run of NaN is
// transparent and the record never holds NaN.
TEST(PannerSteering, NanSteeringSamplesHoldThePreviousAngle) {
    Panner p(2);
    p.object().send("az", {0.125f});
    p.run_const(1, 0.2f, 0.5f, 1);
    std::vector<float> a = {nan_f, nan_f, 0.3f, nan_f, 0.3f};
    std::vector<float> e = {nan_f, 0.5f, nan_f, nan_f, 0.7f};
    auto y = p.run(std::vector<float>(5, 1.0f), a, e);
    ref::Panner r;
    r.az(0.125f);
    const ref::Direction msg = r.message_direction();
    const float A = ref::azimuth_angle(0.3f), E = ref::elevation_angle(0.7f);
    EXPECT_TRUE(encodes(y, 0, 1.0f, msg)); // NaN, NaN: unchanged
    EXPECT_TRUE(encodes(y, 1, 1.0f, msg));
    EXPECT_TRUE(encodes(y, 2, 1.0f, {A, 0.0f})); // az moved, E held
    EXPECT_TRUE(encodes(y, 3, 1.0f, msg));
    EXPECT_TRUE(encodes(y, 4, 1.0f, {A, E}));
    EXPECT_FALSE(std::isnan(p.record().prev_az_sig));
    EXPECT_EQ(p.record().prev_az_sig, A);
    EXPECT_EQ(p.record().prev_el_sig, E);
    for (auto &ch : y)
        for (float v : ch) EXPECT_TRUE(std::isfinite(v));
}

TEST_P(PannerOrder, BlockOfZeroWritesAndChangesNothing) {
    Panner p(GetParam());
    p.run_const(1, 0.1f, 0.2f, 1);
    const float pa = p.record().prev_az_sig, pe = p.record().prev_el_sig;
    auto y = p.run({}, {}, {});
    EXPECT_EQ(p.record().prev_az_sig, pa);
    EXPECT_EQ(p.record().prev_el_sig, pe);
}

// Any inlet buffer may also be any outlet's buffer.
TEST_P(PannerOrder, InPlaceBuffersGiveTheSameResults) {
    const int order = GetParam(), n = 29;
    auto S = test::mixed_samples(n, 1), a = test::mixed_samples(n, 2, false), e = test::mixed_samples(n, 3, false);
    for (int k = 0; k < n; k += 3) a[k] = a[k - (k > 0)], e[k] = e[k - (k > 0)]; // some holds
    Panner sep(order);
    auto want = sep.run(S, a, e);
    for (int i = 0; i < 3; ++i)
        for (int o = 0; o < sep.outlets(); ++o) {
            Object x("ovelpan~", {(float)order});
            Buffers b(3 + sep.outlets(), n);
            std::copy(S.begin(), S.end(), b[0]);
            std::copy(a.begin(), a.end(), b[1]);
            std::copy(e.begin(), e.end(), b[2]);
            auto ptrs = b.ptrs();
            ptrs[3 + o] = ptrs[i];
            x.dsp(ptrs, n).at(0).run();
            for (int k = 0; k < n; ++k)
                ASSERT_TRUE(same_bits(want[o][k], ptrs[3 + o][k]))
                    << "inlet " << i + 1 << " shared with outlet " << o + 1 << " sample " << k;
        }
}

// Blocks whose steering signals stand still from some sample on, so that
// the rest of the block is steered by messages: moving, NaN or ±0 steering
// samples before that point, and every inlet buffer shared with every outlet
// (a steering buffer overwritten by an outlet must still steer as it was).
TEST_P(PannerOrder, BlocksThatStandStillMatchTheIndependentImplementation) {
    const int order = GetParam();
    struct Case {
        int n, moving;   // block length; samples that move before the hold
        float first_a;   // steering of sample 0 (NaN: a NaN sample)
    };
    const Case cases[] = {{8, 0, 0.3f}, {9, 1, 0.3f}, {64, 3, nan_f}, {67, 4, -0.0f}, {13, 5, 0.0f}, {64, 0, nan_f}};
    for (const Case &c : cases)
        for (int shared = -1; shared < 3; ++shared)
            for (int o = 0; o < (shared < 0 ? 1 : ref::outlets_of_order(order)); ++o) {
                auto S = test::mixed_samples(c.n, c.n + o);
                std::vector<float> a(c.n, 0.125f), e(c.n, 0.75f);
                a[0] = c.first_a;
                for (int k = 1; k < c.moving; ++k) a[k] = 0.01f * k, e[k] = k % 2 ? nan_f : 0.2f * k;
                if (c.first_a == 0.0f) // +0 and -0 alternate: equal, so standing still
                    for (int k = c.moving; k < c.n; ++k) a[k] = k % 2 ? -0.0f : 0.0f;
                ref::Panner r;
                Object x("ovelpan~", {(float)order});
                x.send("az", {0.4f}), r.az(0.4f);
                x.send("el", {0.7f}), r.el(0.7f);
                const int outlets = ref::outlets_of_order(order);
                for (int block = 0; block < 2; ++block) { // the second block stands still throughout
                    const auto want = reference(order, r, S, a, e);
                    Buffers b(3 + outlets, c.n);
                    std::copy(S.begin(), S.end(), b[0]);
                    std::copy(a.begin(), a.end(), b[1]);
                    std::copy(e.begin(), e.end(), b[2]);
                    auto ptrs = b.ptrs();
                    if (shared >= 0) ptrs[3 + o] = ptrs[shared];
                    x.dsp(ptrs, c.n).at(0).run();
                    for (int ch = 0; ch < outlets; ++ch) {
                        if (shared >= 0 && ch != o && ptrs[3 + ch] == ptrs[shared]) continue;
                        for (int k = 0; k < c.n; ++k)
                            ASSERT_TRUE(same_bits(want[ch][k], ptrs[3 + ch][k]))
                                << "n " << c.n << " moving " << c.moving << " shared inlet " << shared + 1
                                << " outlet " << ch + 1 << " block " << block << " sample " << k;
                    }
                    const PannerRecord &rec = x.as<PannerRecord>();
                    ASSERT_TRUE(same_bits(r.prev_az_sig, rec.prev_az_sig)) << "n " << c.n << " shared " << shared << " block " << block;
                    ASSERT_TRUE(same_bits(r.prev_el_sig, rec.prev_el_sig)) << "n " << c.n;
                    std::fill(a.begin(), a.end(), a.back());
                    std::fill(e.begin(), e.end(), e.back());
                }
            }
}

// A block whose steering signals stand still after its first group holds
// the angle of its last sample, whose bits may differ from the first
// group's: +0 and -0 compare equal, so azimuth signals of -0 then +0 (or the
// reverse) stand still. The next block shows the held angle where a NaN
// steering sample takes it over while the elevation moves: the sign of the
// zero angle shows on Y (and on V and Q).
TEST_P(PannerOrder, HeldRestKeepsTheBitsOfTheLastAngle) {
    const int order = GetParam();
    struct Case { int n; float head, rest; }; // the first 8 samples head, the others rest
    for (const Case &c : {Case{16, -0.0f, 0.0f}, Case{16, 0.0f, -0.0f}, Case{64, -0.0f, 0.0f},
                          Case{256, 0.0f, -0.0f}}) {
        Panner p(order);
        ref::Panner r;
        p.object().send("az", {0.1f}), r.az(0.1f);
        // A block that holds the rest's zero throughout, then one that holds
        // the head's for 8 samples and the rest's after them.
        for (int block = 0; block < 2; ++block) {
            std::vector<float> a(c.n, c.rest), e(c.n, 0.5f);
            if (block == 1) std::fill(a.begin(), a.begin() + 8, c.head);
            const std::vector<float> S = test::mixed_samples(c.n, c.n, false);
            const auto want = reference(order, r, S, a, e);
            const auto got = p.run(S, a, e);
            for (int o = 0; o < p.outlets(); ++o)
                for (int k = 0; k < c.n; ++k) ASSERT_TRUE(same_bits(want[o][k], got[o][k])) << "sample " << k;
            EXPECT_TRUE(same_bits(r.prev_az_sig, p.record().prev_az_sig))
                << "n " << c.n << ": the angle of the last sample, " << c.rest;
            EXPECT_TRUE(same_bits(r.prev_el_sig, p.record().prev_el_sig));
        }
        const std::vector<float> S = {1.0f, -2.0f, 0.5f}, a = {nan_f, nan_f, 0.25f}, e = {0.7f, 0.8f, 0.8f};
        const auto want = reference(order, r, S, a, e);
        const auto got = p.run(S, a, e);
        for (int o = 0; o < p.outlets(); ++o)
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(same_bits(want[o][k], got[o][k])) << "n " << c.n << " next block, outlet " << o + 1
                                                              << " sample " << k;
    }
}

// Message azimuths far beyond the range of the vector routine's argument
// reduction, so that every harmonic's lane (az, 2·az, 3·az) of the message
// direction falls back to libm: a block long enough to be steered by
// messages group by group, bit for bit against the independent
// implementation.
TEST_P(PannerOrder, HugeMessageAzimuthsMatchLibmBitForBit) {
    const int order = GetParam();
    for (float az : {1e9f, -1e9f, 1e15f, -1e15f, 3.3e12f, 123456.79f, 1e6f})
        for (float el : {0.0f, 0.7f}) {
            Panner p(order);
            ref::Panner r;
            p.object().send("az", {az}), r.az(az);
            if (el != 0) p.object().send("el", {el}), r.el(el);
            const int n = 64;
            const std::vector<float> S = test::mixed_samples(n, 9, false), a(n, 0.0f), e(n, 0.0f);
            const auto want = reference(order, r, S, a, e);
            const auto got = p.run(S, a, e);
            for (int o = 0; o < p.outlets(); ++o)
                for (int k = 0; k < n; ++k)
                    ASSERT_TRUE(same_bits(want[o][k], got[o][k]))
                        << "az " << az << " el " << el << " outlet " << o + 1 << " sample " << k;
        }
}

// Blocks of every kind, with messages and rebuilds in between, against the
// independent implementation, bit for bit.
TEST_P(PannerOrder, MatchesIndependentImplementationBitForBit) {
    const int order = GetParam();
    Panner p(order);
    ref::Panner r;
    std::mt19937 rng(order);
    const int outlets = p.outlets();
    for (int block = 0; block < 400; ++block) {
        // mostly short blocks; some span several chunks of the vector path
        const int n = (int)(block % 5 == 4 ? 64 + rng() % 200 : rng() % 70);
        std::vector<float> S = test::mixed_samples(n, rng()), a(n), e(n);
        // steering: holds, ramps, jumps, NaN, infinities, large angles
        float va = (float)(rng() % 8) / 8, ve = (float)(rng() % 5) / 4;
        for (int k = 0; k < n; ++k) {
            switch (rng() % 9) {
            case 0: va += 0.001f; break;
            case 1: ve += 0.002f; break;
            case 2: va += 0.01f, ve -= 0.01f; break;
            case 3: a[k] = nan_f; e[k] = ve; continue;
            case 4: a[k] = va; e[k] = nan_f; continue;
            case 5: va = (float)(rng() % 1000000) - 500000.0f; break;
            case 6: if (rng() % 8 == 0) va = rng() % 2 ? inf_f : -inf_f; break;
            default: break; // hold
            }
            a[k] = va;
            e[k] = ve;
            if (!std::isfinite(va)) va = 0.2f;
        }
        if (rng() % 4 == 0) {
            float v = (float)(rng() % 100) / 37 - 1;
            if (rng() % 10 == 0) v = (rng() % 2) ? inf_f : nan_f;
            p.object().send("az", {v});
            r.az(v);
        }
        if (rng() % 4 == 0) {
            float v = rng() % 3 == 0 ? 0.0f : (float)(rng() % 100) / 50;
            p.object().send("el", {v});
            r.el(v);
        }
        auto got = p.run(S, a, e);
        const auto want = reference(order, r, S, a, e);
        for (int o = 0; o < outlets; ++o)
            for (int k = 0; k < n; ++k) {
                // A NaN sample times the NaN sine of an infinite angle: IEEE
                // 754 lets either NaN come out, and the compiler may swap
                // the operands of a product, so only NaN-ness is fixed.
                const bool two_nans = std::isnan(S[k]) && (std::isinf(a[k]) || !std::isfinite(r.az_rad));
                if (two_nans && std::isnan(want[o][k]) && std::isnan(got[o][k])) continue;
                ASSERT_TRUE(same_bits(want[o][k], got[o][k]))
                    << "order " << order << " block " << block << " outlet " << o + 1 << " sample " << k;
            }
        ASSERT_TRUE(same_bits(r.prev_az_sig, p.record().prev_az_sig));
        ASSERT_TRUE(same_bits(r.prev_el_sig, p.record().prev_el_sig));
    }
}

// Signal steering on every sample, so that every sine and cosine comes from
// the vector routines (the higher harmonics from the first by the angle-sum
// formulas, which lose accuracy near their zeros): the 401 floats around
// each of the first 2000 zeros of cos 2A, sin 3A and cos 3A, and random
// angles of every size, all bit for bit as libm gives them.
TEST_P(PannerOrder, EverySignalSteeredSampleMatchesLibmBitForBit) {
    const int order = GetParam();
    std::vector<float> angles;
    for (int family = 0; family < 3; ++family)
        for (int m = 0; m < 2000; ++m) {
            const double zero = family == 0 ? (2 * m + 1) / 8.0 : family == 1 ? m / 6.0 : (2 * m + 1) / 12.0;
            for (int j = -200; j <= 200; ++j) angles.push_back(test::from_bits(test::bits((float)zero) + j));
        }
    std::mt19937 rng(77 + order);
    for (int k = 0; k < 200000; ++k)
        angles.push_back(k % 2 ? (float)(rng() % 2000000) / 1e6f - 1.0f
                               : std::ldexp((float)(rng() % 1000000) / 1e6f, (int)(rng() % 40)) * (rng() % 2 ? 1 : -1));
    Panner p(order);
    ref::Panner r;
    const int n = 4096, outlets = p.outlets();
    std::vector<float> S(n), a(n), e(n);
    for (size_t start = 0, block = 0; start + n <= angles.size(); start += n, ++block) {
        for (int k = 0; k < n; ++k) {
            S[k] = 1.0f + (float)(k % 1000) / 1000;
            a[k] = angles[start + k];
            e[k] = block % 2 ? (float)(rng() % 1000) / 1000 : 0.5f; // even blocks: azimuth only
        }
        auto got = p.run(S, a, e);
        const auto want = reference(order, r, S, a, e);
        for (int o = 0; o < outlets; ++o)
            for (int k = 0; k < n; ++k)
                ASSERT_TRUE(same_bits(want[o][k], got[o][k]))
                    << "block " << block << " outlet " << o + 1 << " sample " << k << " az " << a[k];
    }
}

// Finite input with finite steering gives finite output.
TEST_P(PannerOrder, FiniteInFiniteOut) {
    Panner p(GetParam());
    const int n = 256;
    std::vector<float> S(n), a(n), e(n);
    for (int k = 0; k < n; ++k) S[k] = 3e38f * (k % 2 ? 1 : -1), a[k] = k * 1e5f, e[k] = k * 0.37f;
    for (auto &ch : p.run(S, a, e))
        for (float v : ch) EXPECT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Orders, PannerOrder, ::testing::Values(1, 2, 3, 0, 4),
                         [](const auto &info) { return "order" + std::to_string(info.param); });

}  // namespace
