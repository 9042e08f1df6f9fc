// ovelbin~ on the test host: setup and creation, the convolution against a
// direct one in double at many block lengths and every rate, the head's
// yaw, bad input, silence and rates without filters.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "binaural.h"

using host::Arg;
using host::Object;
using test::Buffers;
using test::inf_f;
using test::nan_f;

namespace {

constexpr double pi = 3.141592653589793;

using Signals = std::vector<std::vector<float>>;

int channels_of(int order) { return ref::binaural_inlets(order); }
const kemar_filter_set &filters(int rate, int order) { return ref::kemar(rate, order); }
Signals direct(const kemar_filter_set &f, const Signals &in) { return ref::binaural(f, in); }

// Runs an object over the inputs in blocks of n at the rate, Pd's logical
// time moving on by a block each; before block k: yaws[] with that block
// are sent (block -1: before the chain is built), a pause (DSP off: a
// second with no block) where `pauses` has k, the chain built again at the
// same rate and block length where `rebuilds` has k.
struct Run {
    int order, n;
    float rate = 44100;
    std::vector<std::pair<int, float>> yaws = {}; // (block, yaw)
    std::vector<int> pauses = {}, rebuilds = {};
};

bool has(const std::vector<int> &v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); }

Signals render(const Run &r, const Signals &in, Object *given = nullptr) {
    Object own("ovelbin~", {(float)r.order});
    Object &x = given ? *given : own;
    const int C = channels_of(r.order), T = (int)in[0].size();
    Buffers b(C + 2, r.n);
    for (auto [block, yaw] : r.yaws)
        if (block == -1) x.send("yaw", {yaw});
    auto chain = x.dsp(b.ptrs(), r.n, r.rate);
    EXPECT_EQ(chain.size(), 1u);
    Signals out(2, std::vector<float>(T, 0.0f));
    for (int k = 0; k * r.n < T; ++k) {
        if (has(r.pauses, k)) host::advance_time(1000);
        if (has(r.rebuilds, k)) chain = x.dsp(b.ptrs(), r.n, r.rate);
        for (auto [block, yaw] : r.yaws)
            if (block == k) x.send("yaw", {yaw});
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < r.n; ++t) b[c][t] = k * r.n + t < T ? in[c][k * r.n + t] : 0.0f;
        EXPECT_EQ(chain[0].run(), chain[0].end());
        host::advance_time(r.n * 1000.0 / r.rate);
        for (int e = 0; e < 2; ++e)
            for (int t = 0; t < r.n && k * r.n + t < T; ++t) out[e][k * r.n + t] = b[C + e][t];
    }
    EXPECT_TRUE(b.guards_intact());
    return out;
}

Signals noise(int C, int T, unsigned seed) { return ref::binaural_noise(C, T, seed); }

// The largest difference over [from, T), relative to the largest magnitude
// of the expected signal.
double relative_error(const Signals &expected, const Signals &actual, int from = 0) {
    double peak = 0, err = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = from; t < expected[e].size(); ++t) {
            peak = std::max(peak, (double)std::fabs(expected[e][t]));
            err = std::max(err, (double)std::fabs(expected[e][t] - actual[e][t]));
        }
    return peak > 0 ? err / peak : err;
}

// ---------------------------------------------------------------- class

TEST(BinauralSetup, RegistersClassMethodsAndBanner) {
    t_class *cls = host::load(host::plugin_dir(), "ovelbin~");
    EXPECT_NE(cls->destructor, nullptr); // it frees its filters' memory
    EXPECT_EQ(cls->flags, test::multichannel_flags());
    EXPECT_EQ(cls->args, std::vector<t_atomtype>{A_GIMME});
    ASSERT_NE(host::find_method(cls, "dsp"), nullptr);
    EXPECT_EQ(host::find_method(cls, "dsp")->args, std::vector<t_atomtype>{A_CANT});
    ASSERT_NE(host::find_method(cls, "yaw"), nullptr);
    EXPECT_EQ(host::find_method(cls, "yaw")->args, std::vector<t_atomtype>{A_DEFFLOAT});
    EXPECT_GE(cls->signal_onset, (int)sizeof(t_object));
    int banners = 0;
    for (const std::string &line : host::console()) banners += line.rfind("[ovelbin~] v. 1", 0) == 0;
    EXPECT_EQ(banners, 1);
}

// The order as the panner reads it: truncated toward zero, 2 and 3 are
// themselves, anything else first order; the set's channels in, two out.
TEST(BinauralSetup, OrderGivesInletsAndTwoOutlets) {
    const std::pair<std::vector<Arg>, int> cases[] = {
        {{}, 4},       {{1.0f}, 4},   {{2.0f}, 5},    {{2.9f}, 5},     {{3.0f}, 7},    {{3.999f}, 7},
        {{4.0f}, 4},   {{-2.5f}, 4},  {{1e10f}, 4},   {{-1e10f}, 4},   {{inf_f}, 4},   {{nan_f}, 4},
        {{3.0f, 2.0f}, 7}};
    for (const auto &[args, inlets] : cases) {
        Object x("ovelbin~", args);
        ASSERT_TRUE(x.created());
        EXPECT_EQ(x.inlets(), inlets);
        EXPECT_EQ(x.outlets(), 2);
        Buffers b(inlets + 2, 8);
        auto chain = x.dsp(b.ptrs(), 8, 48000);
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_EQ(chain[0].count, inlets + 4);
        EXPECT_EQ(chain[0].word(1), (t_int)x.record());
        for (int s = 0; s < inlets + 2; ++s) EXPECT_EQ(chain[0].word(2 + s), (t_int)b[s]);
        EXPECT_EQ(chain[0].word(chain[0].count), 8);
    }
}

// ---------------------------------------------------------------- convolution

struct ConvCase {
    int order, rate;
    std::vector<int> blocks;
};

class Convolution : public ::testing::TestWithParam<ConvCase> {};

// Every block length, the odd ones and 1 among them, against the direct
// convolution over several filter lengths: no latency, float rounding only.
TEST_P(Convolution, EqualsDirectConvolutionAtEveryBlockLength) {
    const ConvCase &c = GetParam();
    const kemar_filter_set &f = filters(c.rate, c.order);
    const int T = std::max(3 * f.length + 500, 9000);
    const Signals in = noise(channels_of(c.order), T, c.rate + c.order);
    const Signals expected = direct(f, in);
    for (int n : c.blocks) {
        const Signals out = render({c.order, n, (float)c.rate}, in);
        EXPECT_LT(relative_error(expected, out), 2e-6) << "block " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Convolution,
    ::testing::Values(ConvCase{1, 44100, {1, 2, 3, 7, 16, 63, 64, 100, 128, 256, 1000, 1024, 4096}},
                      ConvCase{2, 44100, {1, 5, 64, 96, 512}}, ConvCase{3, 44100, {1, 3, 64, 100, 1024, 2048}},
                      ConvCase{3, 48000, {1, 7, 32, 64, 128, 1024}}, ConvCase{1, 22050, {1, 64, 128}},
                      ConvCase{2, 32000, {3, 64}}, ConvCase{3, 88200, {64, 333}}, ConvCase{1, 96000, {64, 1024}},
                      ConvCase{2, 176400, {64, 4096}}, ConvCase{3, 192000, {1, 64, 1024, 8192}}),
    [](const auto &info) {
        return "order" + std::to_string(info.param.order) + "_" + std::to_string(info.param.rate);
    });

// An outlet may share an inlet's buffer, as Pd may hand them out.
TEST(Convolution, OutletsMayShareInletBuffers) {
    for (int n : {1, 64, 100}) {
        const int C = 7, T = 6400; // whole blocks of each length
        const Signals in = noise(C, T, 11);
        const Signals expected = render({3, n}, in);
        Object x("ovelbin~", {3.0f});
        Buffers b(C, n);
        std::vector<t_sample *> p = b.ptrs();
        p.push_back(b[1]); // left in X's buffer
        p.push_back(b[0]); // right in W's
        auto chain = x.dsp(p, n, 44100);
        for (int k = 0; k * n < T; ++k) {
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < n; ++t) b[c][t] = in[c][k * n + t];
            chain[0].run();
            for (int t = 0; t < n && k * n + t < T; ++t) {
                ASSERT_EQ(b[1][t], expected[0][k * n + t]) << n << " " << k * n + t;
                ASSERT_EQ(b[0][t], expected[1][k * n + t]) << n << " " << k * n + t;
            }
        }
    }
}

// The chain rebuilt with another block length or rate: the filters made
// again, the convolution right from there on.
TEST(Convolution, RebuiltChainTakesNewBlockLengthAndRate) {
    Object x("ovelbin~", {2.0f});
    const Signals in = noise(5, 4096, 5);
    for (auto [n, rate] : {std::pair{64, 48000}, {7, 48000}, {1024, 44100}, {64, 12345}, {1, 96000}}) {
        const Signals out = render({2, n, (float)rate}, in, &x);
        if (rate == 12345) continue;
        Object fresh("ovelbin~", {2.0f});
        EXPECT_EQ(relative_error(render({2, n, (float)rate}, in, &fresh), out, 3000), 0.0) << n;
    }
}

// The chain rebuilt at another rate with the same block length: that
// rate's filters from there on, not the engine made for the last rate.
TEST(Convolution, NewRateWithSameBlockLengthTakesItsFilters) {
    for (int n : {1, 64, 100}) {
        Object x("ovelbin~", {3.0f});
        for (int rate : {48000, 44100, 96000, 48000, 22050, 192000}) {
            const Signals in = noise(7, 2500, rate + n);
            EXPECT_LT(relative_error(direct(filters(rate, 3), in), render({3, n, (float)rate}, in, &x)), 2e-6)
                << rate << " block " << n;
        }
    }
}

// Each rate's filters last as long as the design makes them, 256 taps at
// 44.1 kHz: round(256 rate / 44100) taps, at every rate and order.
TEST(Convolution, EachRatesFiltersHaveTheDesignedLength) {
    int sets = 0;
    for (int rate : {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000})
        for (int order : {1, 2, 3}) {
            EXPECT_EQ(filters(rate, order).length, (int)std::lround(256.0 * rate / 44100)) << rate << " " << order;
            ++sets;
        }
    EXPECT_EQ(sets, (int)(sizeof kemar_filter_sets / sizeof *kemar_filter_sets));
}

// ---------------------------------------------------------------- yaw

// A horizontal source at azimuth theta (turns) as [ovelpan~ N] encodes it.
Signals encoded(int order, float theta, const std::vector<float> &s) {
    const int C = channels_of(order);
    Signals in(C, std::vector<float>(s.size()));
    const double a = 2 * pi * theta;
    const double w[7] = {0.707, std::cos(a), std::sin(a), order == 1 ? 0.0 : std::cos(2 * a),
                         std::sin(2 * a), std::cos(3 * a), std::sin(3 * a)};
    for (int c = 0; c < C; ++c)
        for (size_t t = 0; t < s.size(); ++t) in[c][t] = (float)(w[c] * s[t]);
    return in;
}

// With the head turned left by A, a source at theta is heard at theta - A:
// "yaw 0.25" puts a source on the left in front. Given before the first
// block, from the first sample. Whole turns, huge values and negative ones
// wrap.
TEST(Yaw, SourceIsHeardAtAzimuthMinusYaw) {
    const std::vector<float> s = noise(1, 6000, 9)[0];
    const struct {
        float theta, yaw, heard;
    } cases[] = {{0.25f, 0.25f, 0.0f}, {0.0f, 0.25f, -0.25f}, {0.1f, -0.3f, 0.4f}, {0.6f, 1.35f, 0.25f},
                 {0.3f, 1e30f, 0.3f},  {0.125f, -2.0f, 0.125f}, {0.4f, 0.5f, -0.1f}};
    for (int order : {1, 2, 3})
        for (int n : {1, 64, 100})
            for (const auto &c : cases) {
                const Signals turned = render({order, n, 48000, {{0, c.yaw}}}, encoded(order, c.theta, s));
                const Signals straight = render({order, n, 48000}, encoded(order, c.heard, s));
                EXPECT_LT(relative_error(straight, turned), 2e-6)
                    << "order " << order << " block " << n << " theta " << c.theta << " yaw " << c.yaw;
            }
}

// A turn glides: a step of a quarter turn while a source plays moves the
// ears' signals over a few milliseconds, with no jump at the step; NaN and
// infinities change nothing.
TEST(Yaw, TurnGlidesAndNanChangesNothing) {
    const int T = 8192, n = 64;
    std::vector<float> tone(T);
    for (int t = 0; t < T; ++t) tone[t] = (float)std::sin(2 * pi * 300 * t / 48000.0);
    const Signals in = encoded(3, 0.25f, tone);
    const Signals stepped = render({3, n, 48000, {{40, 0.25f}}}, in);
    const Signals before = render({3, n, 48000}, in), after = render({3, n, 48000, {{0, 0.25f}}}, in);
    // From block 40 on, the signal leaves `before` and reaches `after`
    // within 5 ms plus the filter; each sample moves no more than a tone's
    // own step would.
    double largest_step = 0, tone_step = 0;
    for (int t = 40 * n - 200; t < 40 * n + 600; ++t) {
        largest_step = std::max(largest_step, (double)std::fabs(stepped[0][t] - stepped[0][t - 1]));
        tone_step = std::max(tone_step, (double)std::fabs(before[0][t] - before[0][t - 1]));
        tone_step = std::max(tone_step, (double)std::fabs(after[0][t] - after[0][t - 1]));
    }
    EXPECT_LT(largest_step, 1.5 * tone_step);
    for (int t = 0; t < 40 * n; ++t) ASSERT_EQ(stepped[0][t], before[0][t]) << t;
    EXPECT_LT(relative_error(after, stepped, 40 * n + 240 + 278 + 64), 2e-6);

    const Signals unmoved = render({3, n, 48000, {{3, 0.25f}, {10, nan_f}, {20, inf_f}, {30, -inf_f}}}, in);
    EXPECT_LT(relative_error(after, unmoved, 3 * n + 240 + 278 + 64), 2e-6);
}

// The head's turn sample by sample, as designed, in double: a yaw given
// before sample t glides from where the turn is then to the new one over
// `len` samples, linear in the cosines and sines of m A, the glide's k-th
// sample (from 0) at (k + 1) / len of the way; a yaw given while no sound
// runs (at_once) is complete from sample t.
struct Step {
    int t;
    double yaw;
    bool at_once = false;
};

Signals turned_inputs(int order, const Signals &in, const std::vector<Step> &steps, int len) {
    const int T = (int)in[0].size();
    double from[3][2], to[3][2]; // [m - 1][cos, sin]
    for (int m = 0; m < 3; ++m) from[m][0] = to[m][0] = 1, from[m][1] = to[m][1] = 0;
    int done = len;
    Signals out = in;
    for (int t = 0; t < T; ++t) {
        for (const Step &s : steps)
            if (s.t == t) {
                for (int m = 0; m < 3; ++m)
                    for (int k = 0; k < 2; ++k) {
                        from[m][k] = done >= len ? to[m][k] : from[m][k] + (to[m][k] - from[m][k]) * done / len;
                        to[m][k] = k == 0 ? std::cos(2 * pi * (m + 1) * s.yaw) : std::sin(2 * pi * (m + 1) * s.yaw);
                    }
                done = s.at_once ? len : 0;
            }
        const double u = done < len ? (double)++done / len : 1.0;
        for (int m = 0; m < order; ++m) {
            const double c = from[m][0] + (to[m][0] - from[m][0]) * u, sn = from[m][1] + (to[m][1] - from[m][1]) * u;
            const double X = in[2 * m + 1][t], Y = in[2 * m + 2][t];
            out[2 * m + 1][t] = (float)(c * X + sn * Y);
            out[2 * m + 2][t] = (float)(c * Y - sn * X);
        }
    }
    return out;
}

// The ears of that turned head.
Signals glided(int order, int rate, const Signals &in, const std::vector<Step> &steps, int len) {
    return direct(filters(rate, order), turned_inputs(order, in, steps, len));
}

// Every sample of a glide against the head turned sample by sample: its
// length at each rate (5 ms: twice as many samples at 96 kHz as at 48), and
// a second yaw within the glide going on from where the first had got.
TEST(Yaw, GlideFollowsTheTurnSampleBySample) {
    const struct {
        int rate, len, n;
        std::vector<std::pair<int, float>> yaws; // (block, yaw)
    } cases[] = {
        {48000, 240, 64, {{10, 0.25f}}},
        {48000, 240, 64, {{10, 0.25f}, {12, -0.1f}}},
        {48000, 240, 1, {{333, 0.4f}, {500, 0.1f}}},
        {48000, 240, 100, {{7, -0.3f}, {8, 0.3f}, {9, 0.0f}}},
        {96000, 480, 64, {{10, 0.25f}}},
        {96000, 480, 100, {{7, 0.25f}, {10, -0.2f}}},
        {32000, 160, 7, {{50, 0.3f}, {60, 0.05f}}},
        {192000, 960, 64, {{5, 0.45f}, {15, 0.2f}}},
    };
    for (int order : {1, 2, 3})
        for (const auto &c : cases) {
            const Signals in = noise(channels_of(order), 3000, c.rate + order);
            std::vector<Step> steps;
            for (auto [block, yaw] : c.yaws) steps.push_back({block * c.n, yaw});
            const Signals out = render({order, c.n, (float)c.rate, c.yaws}, in);
            EXPECT_LT(relative_error(glided(order, c.rate, in, steps, c.len), out), 2e-6)
                << "order " << order << " rate " << c.rate << " block " << c.n;
        }
}

// With no sound running, nothing can click: a yaw given before DSP starts,
// before the first block, or while DSP is off is heard at once, and a glide
// under way when DSP stopped is complete when it starts again. While the
// sound runs (the chain rebuilt meanwhile, as when an object is added with
// DSP on, among it) the turn glides.
TEST(Yaw, GivenWhileNoSoundRunsIsHeardAtOnce) {
    const struct {
        const char *what;
        std::vector<std::pair<int, float>> yaws;
        std::vector<int> pauses, rebuilds;
        std::vector<Step> steps; // in blocks; made samples below
    } cases[] = {
        {"before DSP starts", {{-1, 0.25f}}, {}, {}, {{0, 0.25, true}}},
        {"before the first block", {{0, 0.3f}}, {}, {}, {{0, 0.3, true}}},
        {"two, before the first block", {{-1, 0.1f}, {0, -0.2f}}, {}, {}, {{0, -0.2, true}}},
        {"while DSP is off", {{20, 0.25f}}, {20}, {}, {{20, 0.25, true}}},
        {"a glide cut short by DSP off", {{19, 0.25f}}, {20}, {}, {{19, 0.25}, {20, 0.25, true}}},
        {"while the sound runs", {{20, 0.25f}}, {}, {}, {{20, 0.25}}},
        {"after the chain is rebuilt", {{20, -0.3f}}, {}, {20}, {{20, -0.3}}},
    };
    for (int n : {1, 64, 100})
        for (const auto &c : cases) {
            const Signals in = noise(7, 4000, n);
            std::vector<Step> steps = c.steps;
            for (Step &s : steps) s.t *= n;
            const Signals out = render({3, n, 48000, c.yaws, c.pauses, c.rebuilds}, in);
            EXPECT_LT(relative_error(glided(3, 48000, in, steps, 240), out), 2e-6) << c.what << ", block " << n;
        }
}

// A turn finished at one rate, then the chain rebuilt at another: the head
// stays turned, with no second glide.
TEST(Yaw, FinishedTurnStaysAfterRateChange) {
    for (auto [first, second] : {std::pair{48000, 96000}, {96000, 44100}, {44100, 22050}}) {
        Object x("ovelbin~", {2.0f});
        render({2, 64, (float)first, {{3, 0.3f}}}, noise(5, 2048, 1), &x);
        const Signals in = noise(5, 2048, 2);
        const Signals out = render({2, 64, (float)second}, in, &x);
        EXPECT_LT(relative_error(glided(2, second, in, {{0, 0.3, true}}, 1), out), 2e-6) << first << " " << second;
    }
}

// ---------------------------------------------------------------- bad input

// Samples of every kind (NaN, infinities, subnormals, huge ones) into each
// inlet: a bad sample counts as 0, so the output is the convolution of the
// rest and always finite; a huge one lets the output come back within the
// filter's length and two chunks.
TEST(BadInput, NanInfinityAndSubnormalsCountAsZero) {
    for (int n : {1, 64, 100, 1024}) {
        Signals in = noise(7, 8192, 3);
        std::mt19937 rng(n);
        const float bad[] = {nan_f, -nan_f, inf_f, -inf_f, 1e-40f, -3e-39f, 1e-16f};
        for (auto &ch : in)
            for (int t = 1000; t < 1300; ++t)
                if (rng() % 3 == 0) ch[t] = bad[rng() % 7];
        const Signals out = render({3, n}, in);
        for (int e = 0; e < 2; ++e)
            for (float v : out[e]) ASSERT_TRUE(std::isfinite(v)) << n;
        EXPECT_LT(relative_error(direct(filters(44100, 3), in), out), 2e-6) << n;
    }
    for (int n : {1, 64, 100, 1024}) {
        Signals in = noise(4, 16384, 4);
        for (auto &ch : in) ch[2000] = 3e38f, ch[2001] = -3e38f;
        const Signals out = render({1, n}, in);
        in = noise(4, 16384, 4);
        for (auto &ch : in) ch[2000] = ch[2001] = 0;
        const int back = 2002 + 256 + 2 * 1024 + n;
        EXPECT_LT(relative_error(direct(filters(44100, 1), in), out, back), 2e-6) << n;
    }
}

// Silence gives exact zeros: from the start, and once a signal has left
// the filter and the chunks.
TEST(BadInput, SilenceGivesExactZeros) {
    for (int n : {1, 64, 100, 4096}) {
        Signals in = noise(5, 16384, 8);
        for (auto &ch : in) std::fill(ch.begin() + 4000, ch.end(), 0.0f);
        const Signals out = render({2, n, 48000}, in);
        for (int e = 0; e < 2; ++e)
            for (int t = 4000 + 278 + 2 * 4096 + n; t < 16384; ++t) ASSERT_EQ(out[e][t], 0.0f) << n << " " << t;
        const Signals quiet = render({2, n, 48000}, Signals(5, std::vector<float>(4096, 0.0f)));
        for (int e = 0; e < 2; ++e)
            for (float v : quiet[e]) ASSERT_EQ(v, 0.0f);
    }
}

// Magnitudes below 1e-15 (-300 dB, subnormals among them) count as 0:
// alone, or among zeros, they give exact zeros at the ears, at every order
// and block length; just above, they are heard.
TEST(BadInput, TinyInputsGiveExactZeros) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> exponent(-45.5f, -15.0f);
    const float edge[] = {std::nextafter(1e-15f, 0.0f), -std::nextafter(1e-15f, 0.0f), 1.17549435e-38f,
                          -1.17549435e-38f, 1e-40f, -1e-45f, 1e-20f, -0.0f};
    for (int order : {1, 2, 3})
        for (int n : {1, 64, 100, 1024})
            for (bool with_silence : {false, true}) {
                Signals in = noise(channels_of(order), 4096, 0);
                for (auto &ch : in)
                    for (size_t t = 0; t < ch.size(); ++t) {
                        const float v = t % 3 == 0 ? edge[rng() % 8] : std::pow(10.0f, exponent(rng));
                        ch[t] = with_silence && rng() % 2 ? 0.0f : rng() % 2 ? v : -v;
                        if (std::fabs(ch[t]) >= 1e-15f) ch[t] = 0; // (pow may round up to it)
                    }
                const Signals out = render({order, n, 48000}, in);
                for (int e = 0; e < 2; ++e)
                    for (float v : out[e]) ASSERT_EQ(v, 0.0f) << order << " " << n << " " << with_silence;
                for (auto &ch : in) ch[100] = 2e-15f;
                const Signals heard = render({order, n, 48000}, in);
                EXPECT_NE(heard[0][100 + 20], 0.0f) << order << " " << n;
            }
}

// A rate without filters: one error line at each DSP start, and silence;
// never another rate's filters.
TEST(BadInput, RateWithoutFiltersGivesErrorLineAndSilence) {
    for (float rate : {12345.0f, 44100.5f, 8000.0f, 384000.0f}) {
        Object x("ovelbin~", {1.0f});
        const size_t before = host::console().size();
        const Signals out = render({1, 64, rate}, noise(4, 1024, 1), &x);
        ASSERT_EQ(host::console().size(), before + 1);
        const std::string &line = host::console().back();
        EXPECT_EQ(line.rfind("error: ovelbin~: no filters for", 0), 0u) << line;
        for (int e = 0; e < 2; ++e)
            for (float v : out[e]) ASSERT_EQ(v, 0.0f);
    }
}

// Creating, deleting and re-creating objects with their chains built, in
// any order (the sanitizer build checks the memory).
TEST(BadInput, ObjectsComeAndGoWithTheirChains) {
    const Signals in = noise(7, 512, 2);
    std::vector<std::unique_ptr<Object>> objects;
    for (int round = 0; round < 20; ++round) {
        objects.push_back(std::make_unique<Object>("ovelbin~", std::vector<Arg>{(float)(round % 4)}));
        render({round % 4 == 3 ? 3 : round % 4 == 2 ? 2 : 1, 1 + round * 13, 44100}, in, objects.back().get());
        if (round % 3 == 0) objects.erase(objects.begin());
    }
}

}  // namespace
