// ovelrig~ and its design (common/rig_design.h): the evaluator of the
// energy-vector figures on decoders whose figures are known, the designs
// against the figures they must reach per layout and order, the hull's
// treatment of flat faces and gaps, and the object on the test host: bad
// layouts refused with a console line, its outlets the designed gains (the
// same on every platform), shared buffers, the crossfade of `layout`, the
// distances, NaN in and out.

#include <cmath>
#include <string>
#include <vector>

#include "common.h"
#include "rig_design.h"
#include "../reference/rig_targets.h"

using host::Arg;
using host::Object;
using test::Buffers;

namespace {

using rig::deg;

rig::Request request(int order, const std::vector<double> &az, const std::vector<double> &el = {}) {
    rig::Request q;
    q.order = order;
    q.with_elevation = !el.empty();
    for (size_t k = 0; k < az.size(); ++k) q.speakers.push_back({az[k] * deg, el.empty() ? 0.0 : el[k] * deg});
    return q;
}

// ---------------------------------------------------------------- evaluator

TEST(RigEvaluator, FiguresOfDecodersWhoseFiguresAreKnown) {
    // W alone on two loudspeakers at +-45: rE points to the front always,
    // with |rE| = cos 45; the error is the source's own azimuth.
    const auto two = request(1, {45, -45}).speakers;
    rig::Gains w = rig::Gains::Zero(2, 4);
    w(0, 0) = w(1, 0) = 1.0;
    rig::Region circle;
    const rig::Figures f = rig::evaluate(w, two, 1, circle);
    EXPECT_NEAR(f.mean_error, 90.0, 0.3);
    EXPECT_NEAR(f.worst_error, 180.0, 1e-9);
    EXPECT_NEAR(f.mean_re, std::cos(45 * deg), 1e-12);
    EXPECT_NEAR(f.spread_db, 0.0, 1e-12);

    // The sampling decoder with max-rE weights on a regular ring of 2N+2:
    // no direction error, |rE| = cos(pi / (2N + 2)), constant energy.
    for (int N = 1; N <= 3; ++N) {
        std::vector<double> az;
        for (int k = 0; k < 2 * N + 2; ++k) az.push_back(360.0 * k / (2 * N + 2));
        const auto ring = request(N, az).speakers;
        rig::Gains g(2 * N + 2, rig::channels_of(N));
        for (int l = 0; l < 2 * N + 2; ++l) rig::ring_row(N, N, ring[l].az, 2 * N + 2, rig::Weights::max_re, &g(l, 0));
        const rig::Figures r = rig::evaluate(g, ring, N, circle);
        EXPECT_LT(r.worst_error, 1e-6) << N;
        EXPECT_NEAR(r.mean_re, std::cos(rig::pi / (2 * N + 2)), 1e-9) << N;
        EXPECT_LT(r.spread_db, 1e-9) << N;
    }

    // Energy spread in dB: one loudspeaker twice as loud in amplitude over
    // half the circle is 6.02 dB.
    rig::Gains x = rig::Gains::Zero(2, 4);
    x(0, 0) = 1.0 / rig::w_weight;
    x(0, 2) = 1.0 / 3;  // Y: 1 +- 1/3 → amplitudes 4/3 and 2/3 at +-90
    const rig::Figures s = rig::evaluate(x, two, 1, circle);
    EXPECT_NEAR(s.spread_db, 20 * std::log10(2.0), 1e-6);
}

// ---------------------------------------------------------------- designs

// (The layouts and their figures: tests/reference/rig_targets.h, shared
// with the measurement in Pd.)
using Target = rig_targets::Case;
using rig_targets::l70;
const auto &targets = rig_targets::cases;

class RigDesign : public ::testing::TestWithParam<Target> {};

TEST_P(RigDesign, MeetsTheEnergyVectorFigures) {
    const Target &t = GetParam();
    std::string error;
    const rig::Design d = rig::design(request(t.order, t.az, t.el), error);
    ASSERT_EQ(error, "");
    const rig::Figures &f = d.figures;
    EXPECT_LE(f.mean_error, t.mean) << d.method;
    EXPECT_LE(f.worst_error, t.worst) << d.method;
    EXPECT_GE(f.mean_re, t.re) << d.method;
    EXPECT_LE(f.spread_db, t.spread) << d.method;
    // normalised: E averaged over the region is 1
    EXPECT_NEAR(f.mean_energy, 1.0, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Layouts, RigDesign, ::testing::ValuesIn(targets));

TEST(RigDesign, InPhaseHasNoNegativeGainAndKeepsTheLoudness) {
    for (int order = 1; order <= 3; ++order) {
        std::string error;
        auto q = request(order, l70);
        q.weights = rig::Weights::in_phase;
        const rig::Design d = rig::design(q, error);
        ASSERT_EQ(error, "");
        // no negative gain toward any direction of the horizon
        double y[7];
        for (int a = 0; a < 360; ++a) {
            rig::encode(order, a * deg, 0, y);
            const Eigen::VectorXd g = d.gains * Eigen::Map<Eigen::VectorXd>(y, d.gains.cols());
            EXPECT_GE(g.minCoeff(), -1e-12) << order << " at " << a;
        }
        EXPECT_NEAR(d.figures.mean_energy, 1.0, 1e-9);
    }
}

// A flat face is fanned from an imaginary centre, not cut along a diagonal:
// a source at the centre of the cube's top face reaches its four corners
// equally, and a source straight below a dome (an imaginary loudspeaker,
// dropped) is silent while one on its rim is not.
TEST(RigHull, FlatFacesGetACentreAndGapsAnImaginaryLoudspeaker) {
    rig::Hull cube;
    ASSERT_TRUE(rig::make_hull(request(1, {45, 135, -135, -45, 45, 135, -135, -45},
                                       {-35.26, -35.26, -35.26, -35.26, 35.26, 35.26, 35.26, 35.26}).speakers,
                               75 * deg, cube));
    EXPECT_EQ(cube.nodes.size(), 8u + 6u); // one centre per face
    EXPECT_EQ(cube.tris.size(), 6u * 4u);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(8);
    cube.pan({0, 0, 1}, 1.0, g);
    for (int l = 4; l < 8; ++l) EXPECT_NEAR(g[l], 0.5, 1e-9) << l;
    for (int l = 0; l < 4; ++l) EXPECT_NEAR(g[l], 0.0, 1e-9) << l;
    EXPECT_NEAR(g.squaredNorm(), 1.0, 1e-9); // energy preserved

    rig::Hull dome;
    const auto spk = request(1, {0, 90, 180, 270, 45, 225}, {0, 0, 0, 0, 60, 60}).speakers;
    ASSERT_TRUE(rig::make_hull(spk, 75 * deg, dome));
    Eigen::VectorXd below = Eigen::VectorXd::Zero(6), rim = Eigen::VectorXd::Zero(6);
    dome.pan({0, 0, -1}, 1.0, below);
    dome.pan(rig::unit(30 * deg, 0), 1.0, rim);
    EXPECT_LT(below.norm(), 1e-9);
    EXPECT_NEAR(rim.norm(), 1.0, 1e-9);
}

// ---------------------------------------------------------------- object

std::vector<Arg> args(const std::vector<double> &v) {
    std::vector<Arg> a;
    for (double x : v) a.push_back((float)x);
    return a;
}

// The object's dsp call with one buffer per inlet (the first C) and outlet,
// as separate cords: in a Pd with multichannel signals, as Pd makes it for
// a multichannel class, every cord of one channel.
std::vector<host::Perform> chain(Object &o, const std::vector<t_sample *> &b, int C, int n, float sr = 44100) {
    if (!host::has_multichannel()) return o.dsp(b, n, sr);
    std::vector<Object::Input> in;
    std::vector<Object::Output> out;
    for (int k = 0; k < (int)b.size(); ++k) {
        if (k < C)
            in.push_back({b[k], 1});
        else
            out.push_back({b[k], 1});
    }
    return o.dsp(in, out, n, sr);
}

// The gains on the outlets: channel c's impulse at sample c.
std::vector<float> outlet_gains(Object &o, int C, int L) {
    Buffers b(C + L, C);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < C; ++k) b[c][k] = c == k ? 1.0f : 0.0f;
    for (host::Perform &p : chain(o, b.ptrs(), C, C)) p.run();
    std::vector<float> g;
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < C; ++c) g.push_back(b[C + l][c]);
    EXPECT_TRUE(b.guards_intact());
    return g;
}

struct RigObject : ::testing::Test {
    void SetUp() override { host::load(host::plugin_dir(), "ovelrig~"); }
};

TEST_F(RigObject, BadLayoutsGiveAConsoleLineAndNoObject) {
    const std::vector<std::pair<std::vector<Arg>, const char *>> cases = {
        {{}, "give the order"},
        {{std::string("foo"), 0.f}, "give the order"},
        {{2.f}, "no loudspeaker"},
        {{2.f, 0.f, 30.f, 0.f}, "point the same way"},
        {{2.f, 0.f, 30.f, 390.f}, "point the same way"},
        {{1.f, std::string("-el"), 0.f, 0.f, 0.f, 90.f, 180.f, 0.f, 0.f, -90.f}, "one plane through the listener"},
        {{1.f, std::string("-el"), 0.f, 0.f, 90.f}, "pairs"},
        {{1.f, 0.f, std::string("x"), 90.f}, "\"x\" is neither a number"},
        {{1.f, 0.f, 90.f, std::string("-dist"), 1.f}, "one distance per loudspeaker"},
        {{1.f, 0.f, 90.f, std::string("-dist"), 1.f, -2.f}, "positive number of metres"},
        {{1.f, std::string("-el"), 0.f, 95.f, 90.f, 0.f, 180.f, 0.f}, "beyond"},
    };
    for (const auto &[a, text] : cases) {
        const size_t before = host::console().size(); // (other tests count the banners: nothing is cleared)
        Object o("ovelrig~", a);
        EXPECT_FALSE(o.created()) << text;
        ASSERT_EQ(host::console().size(), before + 1) << text;
        const std::string &line = host::console().back();
        EXPECT_EQ(line.rfind("error: ovelrig~: ", 0), 0u) << line;
        EXPECT_NE(line.find(text), std::string::npos) << line;
    }
}

TEST_F(RigObject, InletsOutletsAndTheDesignedGainsOnThem) {
    struct Case {
        int order;
        std::vector<double> a;
        int C, L;
    };
    const std::vector<Case> cases = {
        {3, {0, 30, -30, 110, -110}, 7, 5},
        {2, {0, 30, -30, 90, -90, 135, -135}, 5, 7},
        {1, {0, 120, 240}, 4, 3},
        {1, {90, -90}, 4, 2}, // no closed-form design within 30 degrees: refined from one start only
        {7, {10, 100}, 4, 2}, // any other order is first order, as the panner reads it
    };
    for (const Case &c : cases) {
        std::vector<Arg> a = args(c.a);
        a.insert(a.begin(), (float)c.order);
        Object o("ovelrig~", a);
        ASSERT_TRUE(o.created());
        EXPECT_EQ(o.inlets(), c.C);
        EXPECT_EQ(o.outlets(), c.L);
        std::string error;
        const rig::Design d = rig::design(request(c.order == 7 ? 1 : c.order, c.a), error);
        const std::vector<float> g = outlet_gains(o, c.C, c.L);
        for (int l = 0; l < c.L; ++l)
            // (this copy of the design and the object's may differ by
            // rounding, where a build vectorises Eigen's sums otherwise)
            for (int ch = 0; ch < c.C; ++ch) EXPECT_NEAR(g[l * c.C + ch], (float)d.gains(l, ch), 2e-6) << l << " " << ch;
    }
    // 64 loudspeakers in 3D and more
    std::vector<Arg> many = {1.f, std::string("-el")};
    for (int k = 0; k < 100; ++k) {
        const double z = 1.0 - (2.0 * k + 1.0) / 100;
        many.push_back((float)(std::remainder(k * 137.508, 360.0)));
        many.push_back((float)(std::asin(z) / deg));
    }
    Object big("ovelrig~", many);
    ASSERT_TRUE(big.created());
    EXPECT_EQ(big.outlets(), 100);
}

// The gains of two designs as computed on Linux x86-64: every platform's
// build must give them to within float rounding.
TEST_F(RigObject, SameGainsOnEveryPlatform) {
    const float g50[5][7] = {
    {0.0980560407f, 0.198916242f, -3.75841674e-16f, 0.230251357f, 6.1390301e-16f, 0.120934218f, -4.74325904e-16f},
    {0.333295316f, 0.292534739f, 0.273428023f, 0.0225544814f, 0.214469865f, -0.0302983392f, 0.0349666253f},
    {0.333295316f, 0.292534739f, -0.273428023f, 0.0225544814f, -0.214469865f, -0.0302983392f, -0.0349666253f},
    {0.604700089f, -0.345452994f, 0.359892875f, -0.0400941335f, 0.0198971294f, -0.0215151813f, -0.0683567077f},
    {0.604700089f, -0.345452994f, -0.359892875f, -0.0400941335f, -0.0198971294f, -0.0215151813f, 0.0683567077f},
    };
    const float g704[11][4] = {
    {0.120490864f, 0.0940086991f, -1.71592464e-17f, -0.0739660636f},
    {0.426882386f, 0.308371514f, 0.216175407f, -0.204519555f},
    {0.426882386f, 0.308371514f, -0.216175407f, -0.204519555f},
    {0.336010963f, 0.0510867573f, 0.2968871f, -0.161287948f},
    {0.336010963f, 0.0510867573f, -0.2968871f, -0.161287948f},
    {0.500534177f, -0.325573027f, 0.25610128f, -0.242537394f},
    {0.500534177f, -0.325573027f, -0.25610128f, -0.242537394f},
    {0.0933966637f, 0.174474478f, 0.189692467f, 0.428856939f},
    {0.0933966637f, 0.174474478f, -0.189692467f, 0.428856939f},
    {0.0953782573f, -0.172700658f, 0.155314296f, 0.428709865f},
    {0.0953782573f, -0.172700658f, -0.155314296f, 0.428709865f},
    };
    Object a("ovelrig~", args({3, 0, 30, -30, 110, -110}));
    const std::vector<float> ga = outlet_gains(a, 7, 5);
    for (int l = 0; l < 5; ++l)
        for (int c = 0; c < 7; ++c) EXPECT_NEAR(ga[l * 7 + c], g50[l][c], 2e-6) << l << " " << c;
    std::vector<Arg> b = {1.f, std::string("-el")};
    const double az[] = {0, 30, -30, 90, -90, 135, -135, 45, -45, 135, -135}, el[] = {0, 0, 0, 0, 0, 0, 0, 45, 45, 45, 45};
    for (int k = 0; k < 11; ++k) {
        b.push_back((float)az[k]);
        b.push_back((float)el[k]);
    }
    Object o("ovelrig~", b);
    const std::vector<float> gb = outlet_gains(o, 4, 11);
    for (int l = 0; l < 11; ++l)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(gb[l * 4 + c], g704[l][c], 2e-6) << l << " " << c;
}

// Every inlet sample of a group is read before an outlet is written: with
// each outlet on an inlet's buffer, the feeds are those of separate buffers.
TEST_F(RigObject, OutletsMayShareTheInletsBuffers) {
    const int C = 7, L = 5, n = 67;
    Object o("ovelrig~", args({3, 0, 30, -30, 110, -110}));
    Buffers sep(C + L, n);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < n; ++k) sep[c][k] = std::sin(0.1 * k * (c + 1));
    for (host::Perform &p : chain(o, sep.ptrs(), C, n)) p.run();
    for (int shift = 0; shift < C; ++shift) {
        Buffers sh(C, n);
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < n; ++k) sh[c][k] = sep[c][k];
        std::vector<t_sample *> p = sh.ptrs();
        for (int l = 0; l < L; ++l) p.push_back(sh[(l + shift) % C]);
        for (host::Perform &r : chain(o, p, C, n)) r.run();
        for (int l = 0; l < L; ++l)
            for (int k = 0; k < n; ++k) ASSERT_TRUE(test::same_bits(sep[C + l][k], p[C + l][k])) << l << " " << k;
    }
}

// `layout` fades from the old decoder to the new one over 50 ms, with no
// step on the way; a bad one changes nothing.
TEST_F(RigObject, LayoutCrossfadesWithoutAClick) {
    const int C = 5, L = 5, n = 64;
    Object o("ovelrig~", args({2, 0, 30, -30, 110, -110}));
    Object p("ovelrig~", args({2, 0, 45, -45, 135, -135}));
    const std::vector<float> from = outlet_gains(o, C, L), to = outlet_gains(p, C, L);
    Buffers b(C + L, n);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < n; ++k) b[c][k] = c == 0 ? 1.0f : 0.0f; // W alone: every feed is its W gain
    std::vector<host::Perform> run = chain(o, b.ptrs(), C, n, 44100);
    const size_t before = host::console().size();
    EXPECT_TRUE(o.send("layout", args({0, 45, -45})));
    EXPECT_EQ(host::console().size(), before + 1); // refused: three loudspeakers for five
    run[0].run();
    for (int l = 0; l < L; ++l) EXPECT_EQ(b[C + l][n - 1], from[l * C]);
    EXPECT_TRUE(o.send("layout", args({0, 45, -45, 135, -135})));
    float last[L];
    for (int l = 0; l < L; ++l) last[l] = from[l * C];
    const int blocks = (int)std::ceil(0.05 * 44100 / n) + 2;
    for (int blk = 0; blk < blocks; ++blk) {
        run[0].run();
        for (int l = 0; l < L; ++l)
            for (int k = 0; k < n; ++k) {
                const float step = std::fabs(from[l * C] - to[l * C]) / (0.05f * 44100) * 1.01f + 1e-6f;
                ASSERT_LE(std::fabs(b[C + l][k] - last[l]), step) << l << " block " << blk << " sample " << k;
                last[l] = b[C + l][k];
            }
    }
    for (int l = 0; l < L; ++l) EXPECT_EQ(b[C + l][n - 1], to[l * C]);

    // A layout while a crossfade runs fades on from where that one has got
    // to (here back to the first layout, from a third of the way).
    EXPECT_TRUE(o.send("layout", args({0, 30, -30, 110, -110})));
    for (int blk = 0; blk < blocks / 3; ++blk) run[0].run();
    EXPECT_TRUE(o.send("layout", args({0, 45, -45, 135, -135})));
    for (int l = 0; l < L; ++l) last[l] = b[C + l][n - 1];
    for (int blk = 0; blk < blocks; ++blk) {
        run[0].run();
        for (int l = 0; l < L; ++l)
            for (int k = 0; k < n; ++k) {
                const float step = std::fabs(from[l * C] - to[l * C]) / (0.05f * 44100) * 1.01f + 1e-6f;
                ASSERT_LE(std::fabs(b[C + l][k] - last[l]), step) << l << " mid-fade, block " << blk << " sample " << k;
                last[l] = b[C + l][k];
            }
    }
    for (int l = 0; l < L; ++l) EXPECT_EQ(b[C + l][n - 1], to[l * C]);
}

// -dist: the nearer loudspeakers are delayed by (farthest - d) / 343 m/s
// and attenuated by d / farthest.
TEST_F(RigObject, DistancesDelayAndAttenuateTheNearerLoudspeakers) {
    const int C = 4, L = 4, n = 512;
    Object far("ovelrig~", args({1, 45, 135, -135, -45}));
    Object o("ovelrig~", {1.f, 45.f, 135.f, -135.f, -45.f, std::string("-dist"), 3.43f, 1.715f, 3.43f, 3.43f});
    ASSERT_TRUE(o.created());
    const std::vector<float> g = outlet_gains(far, C, L);
    Buffers b(C + L, n);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < n; ++k) b[c][k] = c == 0 && k == 0 ? 1.0f : 0.0f;
    for (host::Perform &p : chain(o, b.ptrs(), C, n, 48000)) p.run();
    const int delay = (int)std::lround((3.43 - 1.715) / 343.0 * 48000); // 240
    for (int l = 0; l < L; ++l) {
        const int at = l == 1 ? delay : 0;
        const float want = l == 1 ? (float)(0.5 * g[l * C]) : g[l * C];
        for (int k = 0; k < n; ++k) EXPECT_NEAR(b[C + l][k], k == at ? want : 0.0f, 1e-6) << l << " " << k;
    }
}

// -m: the channel set on one multichannel cord and the feeds on another,
// the same numbers as with separate cords, the outlet sized to the
// loudspeakers; refused (one line, no object) in a Pd without it.
TEST_F(RigObject, MultichannelCordsGiveTheSameFeeds) {
    const int C = 7, L = 5, n = 64;
    std::vector<Arg> a = {std::string("-m"), 3.f, 0.f, 30.f, -30.f, 110.f, -110.f};
    const size_t before = host::console().size();
    Object m("ovelrig~", a);
    if (!host::has_multichannel()) {
        EXPECT_FALSE(m.created());
        ASSERT_EQ(host::console().size(), before + 1);
        EXPECT_NE(host::console().back().find("needs Pd 0.54"), std::string::npos) << host::console().back();
        return;
    }
    ASSERT_TRUE(m.created());
    EXPECT_EQ(m.inlets(), 1);
    EXPECT_EQ(m.outlets(), 1);
    Object o("ovelrig~", args({3, 0, 30, -30, 110, -110}));
    Buffers sep(C + L, n);
    std::vector<float> in((size_t)C * n), out((size_t)L * n, -1.0f);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < n; ++k) sep[c][k] = in[(size_t)c * n + k] = std::sin(0.05 * k * (c + 2));
    for (host::Perform &p : chain(o, sep.ptrs(), C, n)) p.run();
    for (host::Perform &p : m.dsp({{in.data(), C}}, {{out.data(), L}}, n)) p.run();
    EXPECT_EQ(host::multiout_counts(), std::vector<int>{L});
    for (int l = 0; l < L; ++l)
        for (int k = 0; k < n; ++k) ASSERT_TRUE(test::same_bits(sep[C + l][k], out[(size_t)l * n + k])) << l << " " << k;
}

// NaN and infinities pass into the feeds of that block only.
TEST_F(RigObject, NanInBlockOnlyThatBlock) {
    const int C = 7, L = 5, n = 64;
    Object o("ovelrig~", args({3, 0, 30, -30, 110, -110}));
    Buffers b(C + L, n);
    std::vector<host::Perform> blocks = chain(o, b.ptrs(), C, n);
    for (int k = 0; k < n; ++k) b[3][k] = k % 2 ? test::nan_f : test::inf_f;
    blocks[0].run();
    for (int k = 0; k < n; ++k) b[3][k] = 0.25f;
    blocks[0].run();
    for (int l = 0; l < L; ++l)
        for (int k = 0; k < n; ++k) EXPECT_TRUE(std::isfinite(b[C + l][k]));
}

} // namespace
